#pragma once

#include "platform/MessagesApp.h"

#include <string>

namespace quorvel::platform {

// Messages played by an executable: "PATH running" exits 0 when Messages runs and 1 when not; "PATH launch"
// starts it (0 on success); "PATH run" takes the script on standard input and exits 0, or 1 with
// "execution error: MESSAGE (NUMBER)" on standard error; "PATH automation" prints "granted", "denied",
// "notDetermined" or "notRunning". It runs with HOME set to the home directory the agent reads.
class SimulatedMessagesApp : public MessagesApp {
public:
    // Probes that should answer at once are given this long before they count as a failure.
    static constexpr std::chrono::seconds probeTimeout{10};

    SimulatedMessagesApp(std::string executable, std::string home,
                         std::chrono::milliseconds scriptTimeout = MessagesApp::scriptTimeout);

    const std::string& executable() const { return m_executable; }

    bool isRunning() override;
    Launch launchHidden(std::chrono::milliseconds wait) override;
    ScriptOutcome run(const std::string& script) override;
    Automation automation(bool prompt) override;

private:
    std::string m_executable;
    std::string m_home;
    std::chrono::milliseconds m_scriptTimeout;
};

} // namespace quorvel::platform
