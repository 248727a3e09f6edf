// messages-sim: plays Messages for the agent on systems without it.
//   messages-sim running      exit 0 when "Messages" runs, 1 when not
//   messages-sim launch       start it; exit 0, or 1 when launching is set to fail
//   messages-sim run          the script on standard input; exit 0, or 1 with
//                             "execution error: MESSAGE (NUMBER)" on standard error
//   messages-sim automation   "granted", "denied", "notDetermined" or "notRunning"
//   messages-sim parse        the script on standard input, read back as JSON
//   messages-sim state        the state, as JSON
//   messages-sim receive CHAT_GUID TEXT [--count N] [--date UNIX_SECONDS] [--reply-to GUID] [--file PATH]
//                             a message from the conversation's other person arrives (N of them in one
//                             transaction, numbered; with PATH attached); prints their ids, one a line
//   messages-sim set KEY VALUE
//       running true|false, launch ok|fails, automation granted|denied|notDetermined,
//       failure none | failure NUMBER MESSAGE
// The database is $HOME/Library/Messages/chat.db; the state lives beside it in messages-sim.json.
#include "SimulatedReceive.h"
#include "SimulatedSend.h"
#include "SimulatorScript.h"
#include "SimulatorState.h"
#include "base/JSONCoding.h"
#include "base/Text.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::sim;

namespace {

constexpr int64_t syntaxErrorNumber = -2741;
constexpr int64_t notAuthorizedNumber = -1743;

std::string messagesDirectory() {
    return platform::homeDirectory() + "/Library/Messages";
}
std::string statePath() {
    return messagesDirectory() + "/" + SimulatorState::fileName;
}

bool save(const SimulatorState& state) {
    // The save below reports a folder that could not be made.
    (void)platform::createDirectories(messagesDirectory(), 0700);
    if (state.save(statePath()))
        return true;
    std::cerr << "messages-sim: could not write " << statePath() << "\n";
    return false;
}

std::string standardInput() {
    std::cin >> std::noskipws;
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int fail(const char* kind, int64_t number, const std::string& message) {
    std::cerr << kind << ": " << message << " (" << number << ")\n";
    return 1;
}

int run() {
    std::string text = standardInput();
    SimulatorScript script;
    try {
        script = SimulatorScript::parse(text);
    } catch (const SimulatorScript::SyntaxError& e) {
        return fail("syntax error", syntaxErrorNumber, e.what());
    }
    SimulatorState state = SimulatorState::load(statePath());
    if (state.automation == "denied")
        return fail("execution error", notAuthorizedNumber,
                    "Not authorized to send Apple events to Messages.");
    // Telling Messages to do something starts it, and a first script is where macOS would ask; the user says
    // yes.
    if (!state.running || state.automation != "granted") {
        state.running = true;
        state.automation = "granted";
        save(state);
    }
    if (state.failure)
        return fail("execution error", state.failure->number, state.failure->message);
    try {
        SimulatedSend::perform(script, platform::homeDirectory(),
                               std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    } catch (const SimulatedSend::ScriptError& e) {
        return fail("execution error", e.number(), e.what());
    } catch (const std::exception& e) {
        return fail("execution error", -10000, std::string("Messages got an error: ") + e.what());
    }
    return 0;
}

int set(const std::vector<std::string>& args) {
    SimulatorState state = SimulatorState::load(statePath());
    const std::string& key = args.size() > 2 ? args[2] : "";
    const std::string value = args.size() > 3 ? args[3] : "";
    if (key == "running" && (value == "true" || value == "false")) {
        state.running = value == "true";
    } else if (key == "launch" && (value == "ok" || value == "fails")) {
        state.launchFails = value == "fails";
    } else if (key == "automation" && (value == "granted" || value == "denied" || value == "notDetermined")) {
        state.automation = value;
    } else if (key == "failure" && value == "none") {
        state.failure.reset();
    } else if (key == "failure" && args.size() == 5) {
        auto number = Text::parseInt64(value);
        if (!number) {
            std::cerr << "messages-sim: the failure's number is not an integer\n";
            return 64;
        }
        state.failure = SimulatorState::Failure{*number, args[4]};
    } else {
        std::cerr << "messages-sim: set running true|false, launch ok|fails, automation "
                     "granted|denied|notDetermined, failure none|NUMBER MESSAGE\n";
        return 64;
    }
    return save(state) ? 0 : 1;
}

int receive(const std::vector<std::string>& args) {
    SimulatedReceive::Options options;
    for (size_t i = 4; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            std::cerr << "messages-sim: " << args[i] << " needs a value\n";
            return 64;
        }
        const std::string& value = args[i + 1];
        auto number = Text::parseInt64(value);
        if (args[i] == "--count" && number) {
            options.count = static_cast<int>(std::min<int64_t>(*number, 100000));
        } else if (args[i] == "--date" && number) {
            options.date = std::chrono::sys_seconds(std::chrono::seconds(*number));
        } else if (args[i] == "--reply-to") {
            options.replyTo = value;
        } else if (args[i] == "--file") {
            options.file = value;
        } else {
            std::cerr << "messages-sim: receive takes --count N, --date UNIX_SECONDS, --reply-to GUID and "
                         "--file PATH\n";
            return 64;
        }
    }
    try {
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        for (int64_t id :
             SimulatedReceive::perform(platform::homeDirectory(), args[2], args[3], now, options))
            std::cout << id << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "messages-sim: " << e.what() << "\n";
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const std::string command = args.size() > 1 ? args[1] : "";
    if (command == "running")
        return SimulatorState::load(statePath()).running ? 0 : 1;
    if (command == "launch") {
        SimulatorState state = SimulatorState::load(statePath());
        if (state.launchFails)
            return 1;
        state.running = true;
        return save(state) ? 0 : 1;
    }
    if (command == "automation") {
        SimulatorState state = SimulatorState::load(statePath());
        std::cout << (state.running ? state.automation : "notRunning") << "\n";
        return 0;
    }
    if (command == "run")
        return run();
    if (command == "parse") {
        try {
            std::cout << JSONCoding::encode(SimulatorScript::parse(standardInput()).toJSON()) << "\n";
            return 0;
        } catch (const SimulatorScript::SyntaxError& e) {
            return fail("syntax error", syntaxErrorNumber, e.what());
        }
    }
    if (command == "state") {
        std::cout << SimulatorState::load(statePath()).encode();
        return 0;
    }
    if (command == "set")
        return set(args);
    if (command == "receive" && args.size() >= 4)
        return receive(args);
    std::cerr << "usage: messages-sim running|launch|run|automation|parse|state|set KEY VALUE|receive "
                 "CHAT_GUID TEXT [--count N] [--date UNIX_SECONDS] [--reply-to GUID] [--file PATH]\n";
    return 64;
}
