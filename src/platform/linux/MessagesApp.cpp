#include "platform/MessagesApp.h"

#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <climits>
#include <unistd.h>

namespace quorvel::platform {

namespace {
// There is no Messages here: it is never running and cannot be started, so sends fail as they would on a Mac
// where Messages cannot be launched.
class AbsentMessagesApp : public MessagesApp {
public:
    bool isRunning() override { return false; }
    Launch launchHidden(std::chrono::milliseconds) override { return Launch::notFound; }
    ScriptOutcome run(const std::string&) override {
        return ScriptOutcome::failure(std::nullopt, "Messages is not available on this system");
    }
    Automation automation(bool) override { return Automation::notRunning; }
};
} // namespace

std::shared_ptr<MessagesApp> MessagesApp::system(const std::string&) {
    return std::make_shared<AbsentMessagesApp>();
}

std::optional<std::string> MessagesApp::bundledSimulatorPath() {
    return companionExecutable(simulatorName);
}

} // namespace quorvel::platform
