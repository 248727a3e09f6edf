#include "platform/SimulatedMessagesApp.h"

#include "platform/Files.h"
#include "platform/Process.h"

namespace quorvel::platform {

SimulatedMessagesApp::SimulatedMessagesApp(std::string executable, std::string home,
                                           std::chrono::milliseconds scriptTimeout)
    : m_executable(std::move(executable)), m_home(std::move(home)), m_scriptTimeout(scriptTimeout) {}

namespace {
ProcessOptions optionsFor(const std::string& home, std::optional<std::chrono::milliseconds> timeout,
                          std::string input = {}) {
    ProcessOptions options;
    options.environment = {{"HOME", home}};
    options.timeout = timeout;
    options.standardInput = std::move(input);
    return options;
}
} // namespace

bool SimulatedMessagesApp::isRunning() {
    auto result = runProcess(m_executable, {"running"}, optionsFor(m_home, probeTimeout));
    // A simulator that cannot start, or exceeds the timeout, counts as not running.
    return result && result->succeeded();
}

MessagesApp::Launch SimulatedMessagesApp::launchHidden(std::chrono::milliseconds wait) {
    // Checked first so that a missing executable gives notFound, while one that is there but
    // cannot be started gives failed.
    if (!isExecutableFile(m_executable))
        return Launch::notFound;
    auto result = runProcess(m_executable, {"launch"}, optionsFor(m_home, wait));
    if (!result)
        return Launch::failed;
    // Must come before the status test: succeeded() is also false after a timeout, which would
    // then be reported as failed.
    if (result->timedOut)
        return Launch::unanswered;
    return result->succeeded() ? Launch::launched : Launch::failed;
}

MessagesApp::ScriptOutcome SimulatedMessagesApp::run(const std::string& script) {
    auto result = runProcess(m_executable, {"run"}, optionsFor(m_home, m_scriptTimeout, script));
    if (!result)
        return ScriptOutcome{ScriptOutcome::Kind::notCompiled, std::nullopt, std::nullopt};
    if (result->timedOut)
        return ScriptOutcome{ScriptOutcome::Kind::timedOut, std::nullopt, std::nullopt};
    if (result->succeeded())
        return ScriptOutcome::success();
    return parseFailure(result->standardError);
}

MessagesApp::Automation SimulatedMessagesApp::automation(bool) {
    auto result = runProcess(m_executable, {"automation"}, optionsFor(m_home, probeTimeout));
    if (!result || !result->succeeded())
        return Automation::unknown;
    std::string answer = result->standardOutput;
    // Printed answers usually end in a line break; "granted\n" must compare equal to "granted".
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
        answer.pop_back();
    for (Automation a :
         {Automation::granted, Automation::denied, Automation::notDetermined, Automation::notRunning})
        if (answer == automationText(a))
            return a;
    return Automation::unknown;
}

} // namespace quorvel::platform
