#include "platform/MessagesApp.h"

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"

#include <CoreServices/CoreServices.h>
#include <cstring>
#include <filesystem>
#include <mach-o/dyld.h>

namespace quorvel::platform {

namespace {

constexpr const char* osascriptTool = "/usr/bin/osascript";
constexpr const char* openTool = "/usr/bin/open";
constexpr std::chrono::seconds probeTimeout{10};

// Messages itself. Scripts go to osascript on standard input, never in its argument list, so that no text
// of a message can become an option or another script.
class SystemMessagesApp : public MessagesApp {
public:
    // Messages may silently refuse to send a file from a folder it cannot read; ~/Pictures it can.
    explicit SystemMessagesApp(const std::string& home) : m_stagingDirectory(home + "/Pictures/Quorvel") {}

    bool isRunning() override {
        // "is running" is answered by the scripting runtime itself: it neither launches Messages nor
        // sends it an Apple event, so it needs no Automation grant.
        ProcessOptions options;
        options.standardInput = std::string("application id \"") + bundleIdentifier + "\" is running";
        options.timeout = probeTimeout;
        auto result = runProcess(osascriptTool, {"-"}, options);
        return result && result->succeeded() && result->standardOutput.rfind("true", 0) == 0;
    }

    Launch launchHidden(std::chrono::milliseconds wait) override {
        // -g keeps it in the background, -j starts it hidden, -b finds it by its bundle identifier.
        ProcessOptions options;
        options.timeout = wait;
        auto result = runProcess(openTool, {"-g", "-j", "-b", bundleIdentifier}, options);
        if (!result)
            return Launch::failed;
        if (result->timedOut)
            return Launch::unanswered;
        if (result->exitStatus == 0)
            return Launch::launched;
        if (result->standardError.find("Unable to find application") != std::string::npos)
            return Launch::notFound;
        return Launch::failed;
    }

    ScriptOutcome run(const std::string& script) override {
        ProcessOptions options;
        options.standardInput = script;
        auto result = runProcess(osascriptTool, {"-"}, options);
        if (!result)
            return ScriptOutcome{ScriptOutcome::Kind::notCompiled, std::nullopt, std::nullopt};
        if (result->succeeded())
            return ScriptOutcome::success();
        return parseFailure(result->standardError);
    }

    Automation automation(bool prompt) override {
        AEAddressDesc target;
        if (AECreateDesc(typeApplicationBundleID, bundleIdentifier, std::strlen(bundleIdentifier), &target) !=
            noErr)
            return Automation::unknown;
        OSStatus status = AEDeterminePermissionToAutomateTarget(&target, typeWildCard, typeWildCard, prompt);
        AEDisposeDesc(&target);
        switch (status) {
        case 0:
            return Automation::granted;
        case -1743:
            return Automation::denied;
        case -1744:
            return Automation::notDetermined;
        case -600:
            return Automation::notRunning;
        default:
            return Automation::unknown;
        }
    }

    std::optional<std::string> stageAttachment(const std::string& path) override {
        if (!createDirectories(m_stagingDirectory, 0700))
            return std::nullopt;
        std::string copy = stagedPath(path);
        std::error_code error;
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
        if (error)
            return std::nullopt;
        // The copy keeps the mode of the upload it was made from (0600) when this fails.
        (void)setPermissions(copy, 0600);
        return copy;
    }

    // A copy that is gone already is what was wanted; the rest go with clearStagedAttachments.
    void unstageAttachment(const std::string& path) override { (void)removeFile(stagedPath(path)); }

    void clearStagedAttachments() override {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_stagingDirectory, error))
            if (entry.is_regular_file(error))
                std::filesystem::remove(entry.path(), error);
    }

private:
    std::string stagedPath(const std::string& path) const {
        return m_stagingDirectory + "/" + std::filesystem::path(path).filename().string();
    }

    std::string m_stagingDirectory;
};

} // namespace

std::shared_ptr<MessagesApp> MessagesApp::system(const std::string& home) {
    return std::make_shared<SystemMessagesApp>(home);
}

std::optional<std::string> MessagesApp::bundledSimulatorPath() {
    return companionExecutable(simulatorName);
}

} // namespace quorvel::platform
