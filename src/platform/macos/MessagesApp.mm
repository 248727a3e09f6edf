#include "platform/MessagesApp.h"

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/RunningApplications.h"
#include "platform/SystemInfo.h"

#import <AppKit/AppKit.h>
#include <CoreServices/CoreServices.h>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace quorvel::platform {

namespace {

constexpr const char* osascriptTool = "/usr/bin/osascript";

// What the system's launch reported, shared with its completion handler, which may run after the wait.
struct LaunchAnswer {
    std::mutex lock;
    std::condition_variable answered;
    std::optional<MessagesApp::Launch> outcome;
};

// Messages itself. Scripts go to osascript on standard input, never in its argument list, so that no text
// of a message can become an option or another script.
class SystemMessagesApp : public MessagesApp {
public:
    // Messages may silently refuse to send a file from a folder it cannot read; ~/Pictures it can.
    explicit SystemMessagesApp(const std::string& home) : m_stagingDirectory(home + "/Pictures/Quorvel") {}

    bool isRunning() override { return !RunningApplications::withBundleIdentifier(bundleIdentifier).empty(); }

    // The system's own launch: in the background, hidden, without a recent item. The caller waits at most
    // `wait` for the system's answer; an answer that comes later finds nobody waiting and is dropped.
    Launch launchHidden(std::chrono::milliseconds wait) override {
        @autoreleasepool {
            NSURL* location = [NSWorkspace.sharedWorkspace
                URLForApplicationWithBundleIdentifier:[NSString stringWithUTF8String:bundleIdentifier]];
            if (!location)
                return Launch::notFound;
            NSWorkspaceOpenConfiguration* configuration = [NSWorkspaceOpenConfiguration configuration];
            configuration.activates = NO;
            configuration.hides = YES;
            configuration.addsToRecentItems = NO;
            auto answer = std::make_shared<LaunchAnswer>();
            [NSWorkspace.sharedWorkspace
                openApplicationAtURL:location
                       configuration:configuration
                   completionHandler:^(NSRunningApplication* started, NSError* error) {
                     (void)started;
                     std::lock_guard guard(answer->lock);
                     answer->outcome = error ? Launch::failed : Launch::launched;
                     answer->answered.notify_all();
                   }];
            std::unique_lock guard(answer->lock);
            answer->answered.wait_for(guard, wait, [&] { return answer->outcome.has_value(); });
            return answer->outcome.value_or(Launch::unanswered);
        }
    }

    ScriptOutcome run(const std::string& script) override {
        ProcessOptions options;
        options.standardInput = script;
        options.timeout = scriptTimeout;
        auto result = runProcess(osascriptTool, {"-"}, options);
        if (!result)
            return ScriptOutcome{ScriptOutcome::Kind::notCompiled, std::nullopt, std::nullopt};
        if (result->timedOut)
            return ScriptOutcome{ScriptOutcome::Kind::timedOut, std::nullopt, std::nullopt};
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
