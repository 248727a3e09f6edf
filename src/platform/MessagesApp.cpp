/*
 * Turns a script's error report into a ScriptOutcome, chooses which MessagesApp the agent talks
 * to, and gives the Automation states their text. A non-empty simulator path selects the simulated
 * application; otherwise the system's own is used. SimulatedMessagesApp relies on both
 * parseFailure and automationText, so a change to either also changes how the simulator's answers
 * are read.
 */
#include "platform/MessagesApp.h"

#include "base/Text.h"
#include "platform/SimulatedMessagesApp.h"

#include <cstdlib>

namespace quorvel::platform {

namespace {

// "-1743" and the like; absent unless the whole text is a decimal integer that fits 64 bits.
std::optional<int64_t> errorNumber(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    // A lone "-" is empty by now and is refused. Eighteen digits stay below 10^18, so the
    // multiplication below cannot overflow int64_t.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

MessagesApp::ScriptOutcome MessagesApp::parseFailure(std::string_view report) {
    std::string_view text = Text::trimmed(report);
    std::optional<int64_t> number;
    if (!text.empty() && text.back() == ')') {
        size_t open = text.rfind('(');
        if (open != std::string_view::npos) {
            // For "Denied (-1743)" the size is 14 and open is 7, so five characters from index 8
            // give "-1743". Brackets without a number, as in "Failed (again)", stay in the
            // message.
            number = errorNumber(text.substr(open + 1, text.size() - open - 2));
            if (number)
                text = Text::trimmed(text.substr(0, open));
        }
    }
    // osascript puts the script's name and the character range before the kind of error.
    for (std::string_view marker : {"execution error: ", "syntax error: "}) {
        size_t at = text.find(marker);
        if (at != std::string_view::npos) {
            text = Text::trimmed(text.substr(at + marker.size()));
            break;
        }
    }
    std::optional<std::string> message;
    if (!text.empty())
        message = std::string(text);
    return ScriptOutcome::failure(number, std::move(message));
}

std::optional<std::string> MessagesApp::environmentSimulatorPath() {
    // A variable that is set but empty counts as unset.
    if (const char* value = std::getenv(simulatorVariable); value && *value)
        return std::string(value);
    return std::nullopt;
}

std::shared_ptr<MessagesApp> MessagesApp::make(const std::optional<std::string>& simulatorPath,
                                               const std::string& home) {
    if (simulatorPath && !simulatorPath->empty())
        return std::make_shared<SimulatedMessagesApp>(*simulatorPath, home);
    return system(home);
}

const char* automationText(MessagesApp::Automation automation) {
    switch (automation) {
    case MessagesApp::Automation::granted:
        return "granted";
    case MessagesApp::Automation::denied:
        return "denied";
    case MessagesApp::Automation::notDetermined:
        return "notDetermined";
    case MessagesApp::Automation::notRunning:
        return "notRunning";
    case MessagesApp::Automation::unknown:
        return "unknown";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

} // namespace quorvel::platform
