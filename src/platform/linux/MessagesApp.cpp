#include "platform/MessagesApp.h"

#include "platform/Files.h"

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
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::nullopt;
    std::string executable(buffer, static_cast<size_t>(length));
    size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string candidate = executable.substr(0, slash + 1) + simulatorName;
    if (!isExecutableFile(candidate))
        return std::nullopt;
    return candidate;
}

} // namespace quorvel::platform
