#pragma once

#include "base/Result.h"
#include "platform/MessagesApp.h"
#include "sending/SendMessageRequest.h"
#include "settings/Config.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Sends one message (a text, a file or both) through Messages by script, to a conversation by its guid or
// to a person by address. Keeps no state: a fresh sender may be made for every request.
class MessageSender {
public:
    static constexpr const char* scriptFailedPrefix = "Messages rejected the send: ";
    static constexpr const char* automationDeniedText =
        "Automation access to Messages.app was denied. Grant it in System Settings \u203A Privacy & "
        "Security \u203A Automation.";
    static constexpr const char* messagesNotRunningText = "Messages.app could not be launched.";
    static constexpr const char* noTargetText = "Provide either chat_guid or handle.";
    static constexpr const char* sendingDisabledText = "Sending is disabled in the agent's settings.";
    // The reason of a send that the user has not allowed to drive Messages.
    static constexpr const char* automationDeniedReason = "automation_permission_required";

    static constexpr const char* nothingToSendText = "nothing to send: text and attachment are both empty";
    static constexpr const char* notCompiledText = "could not compile AppleScript";
    static constexpr const char* unknownScriptErrorText = "unknown AppleScript error";
    static constexpr const char* attachmentNotStagedText =
        "the attachment could not be put where Messages can read it";
    static std::string timedOutText();
    // The system's error for Apple events that the user has not permitted.
    static constexpr int64_t automationDeniedNumber = -1743;
    static constexpr std::chrono::seconds launchWait{20};
    static constexpr std::chrono::seconds launchSettle{1};

    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // `sleep` waits after a launch; the default sleeps the calling thread.
    MessageSender(Config& config, platform::MessagesApp& messages, Sleep sleep = {});

    // Sends to the request's chat when it names a non-empty chat guid, else to its handle, with the file
    // its upload token stands for (resolved by the caller; the request's token itself is not read).
    // Returns the chat guid for a chat send and nothing for a handle send. Fails refused when sending is
    // disabled or Automation was denied, badInput without a target or anything to send, unavailable
    // when Messages cannot be launched, rejects the script or does not answer in time. Everything runs on
    // the calling thread, never the main thread: a send that waits for Messages (or for the user to answer
    // the Automation prompt) freezes no window.
    using Sent = std::optional<std::string>;
    Result<Sent> send(const SendMessageRequest& request, const std::optional<std::string>& attachmentFile);

    static std::string chatScript(const std::string& guid, const std::optional<std::string>& text,
                                  const std::optional<std::string>& attachmentPath);
    static std::string buddyScript(const std::string& address, const std::optional<std::string>& service,
                                   const std::optional<std::string>& text,
                                   const std::optional<std::string>& attachmentPath);
    // An AppleScript string literal that reads back as exactly `text`.
    static std::string literal(std::string_view text);

    Result<void> execute(const std::string& script);
    Result<void> ensureMessagesRunning();

private:
    Config& m_config;
    platform::MessagesApp& m_messages;
    Sleep m_sleep;
};

} // namespace quorvel
