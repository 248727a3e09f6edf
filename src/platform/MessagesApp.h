#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// The Messages application, as the sender and the permission probes drive it: found and started by its
// bundle identifier, scripted with AppleScript, asked whether this process may automate it. On macOS this is
// Messages itself; anywhere, a Messages simulator executable can stand in for it.
class MessagesApp {
public:
    static constexpr const char* bundleIdentifier = "com.apple.MobileSMS";
    static constexpr const char* simulatorVariable = "QUORVEL_MESSAGES_SIM";
    // The name of the project's own simulator, built beside the agent.
    static constexpr const char* simulatorName = "messages-sim";

    enum class Launch {
        notFound,   // no Messages application on this system
        failed,     // the system reported an error
        launched,   // the system reported that Messages started
        unanswered, // the system did not answer in time
    };

    // How long one script may run before it is ended. AppleScript itself gives up waiting for an answer
    // to an Apple event after two minutes, so a run still going a little later has hung. The first send
    // waits here too while the user answers the Automation prompt.
    static constexpr std::chrono::seconds scriptTimeout{130};

    // The raw Automation probe: notRunning means Messages is not running, so the system cannot answer.
    enum class Automation { granted, denied, notDetermined, notRunning, unknown };

    struct ScriptOutcome {
        enum class Kind {
            succeeded,
            notCompiled, // the script could not be turned into a runnable script at all
            failed,      // the run reported an error
            timedOut,    // the run took longer than scriptTimeout and was ended
        };
        Kind kind = Kind::succeeded;
        std::optional<int64_t> errorNumber;
        std::optional<std::string> errorMessage;

        static ScriptOutcome success() { return {}; }
        static ScriptOutcome failure(std::optional<int64_t> number, std::optional<std::string> message) {
            return {Kind::failed, number, std::move(message)};
        }
    };

    virtual ~MessagesApp() = default;

    virtual bool isRunning() = 0;
    // Starts Messages hidden and without taking focus, and waits at most `wait` for the system's answer.
    virtual Launch launchHidden(std::chrono::milliseconds wait) = 0;
    // Runs one script on the calling thread; blocks until it has finished or scriptTimeout has passed.
    virtual ScriptOutcome run(const std::string& script) = 0;
    // Asks the system whether this process may send Apple events to Messages; `prompt` lets it ask the user.
    virtual Automation automation(bool prompt) = 0;

    // The path to hand Messages for a file it is to send: where this Messages can read it. Absent when the
    // file could not be put there.
    virtual std::optional<std::string> stageAttachment(const std::string& path) { return path; }
    // Removes whatever stageAttachment made for the file; called when the file itself goes.
    virtual void unstageAttachment(const std::string& path) { (void)path; }
    // Removes everything stageAttachment left behind in an earlier run.
    virtual void clearStagedAttachments() {}

    // Reads a failure the way osascript reports it, "…execution error: MESSAGE (NUMBER)": the number in the
    // brackets at the end (absent when there is none) and the message before it (absent when empty).
    static ScriptOutcome parseFailure(std::string_view report);

    // The simulator QUORVEL_MESSAGES_SIM names, when it names one.
    static std::optional<std::string> environmentSimulatorPath();
    // The project's simulator beside the running executable, when it is there.
    static std::optional<std::string> bundledSimulatorPath();

    // The simulator at `simulatorPath` when one is given, otherwise this system's Messages; `home` is the
    // home directory whose Messages database the agent reads.
    static std::shared_ptr<MessagesApp> make(const std::optional<std::string>& simulatorPath,
                                             const std::string& home);
    // This system's Messages (on systems without it, one that is never running).
    static std::shared_ptr<MessagesApp> system(const std::string& home);
};

const char* automationText(MessagesApp::Automation automation);

} // namespace quorvel::platform
