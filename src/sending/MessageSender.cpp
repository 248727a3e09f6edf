#include "sending/MessageSender.h"

#include "base/Text.h"

#include <thread>
#include <vector>

namespace quorvel {

namespace {

Error scriptFailed(const std::string& payload) {
    return Error::unavailable(MessageSender::scriptFailedPrefix + payload);
}

} // namespace

MessageSender::MessageSender(Config& config, platform::MessagesApp& messages, Sleep sleep)
    : m_config(config), m_messages(messages), m_sleep(std::move(sleep)) {
    if (!m_sleep)
        m_sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

std::string MessageSender::literal(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; each escaped character makes the result one byte
    // longer than that.
    out.reserve(text.size() + 2);
    out.push_back('"');
    // The five characters are ASCII, and no byte of a multi-byte UTF-8 sequence is, so working on bytes
    // copies every other scalar unchanged.
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        // Without the doubling, a text ending in a backslash would escape the closing quote, and a
        // typed backslash followed by n would read back as a line break.
        case '\\':
            out += "\\\\";
            break;
        default:
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

namespace {

constexpr const char* scriptHead = "tell application \"Messages\"\n    ";
constexpr const char* scriptTail = "\nend tell";
// Carries the indent of the tell block, so that joined statements line up under the first one.
constexpr const char* lineBreak = "\n    ";

// Builds one send statement for the text and one for the file, text first, so a request with both
// makes two sends. With neither it returns an empty string, which send() rules out beforehand.
std::string sendLines(const std::optional<std::string>& text,
                      const std::optional<std::string>& attachmentPath, const std::string& target) {
    std::vector<std::string> lines;
    if (text && !text->empty())
        lines.push_back("send " + MessageSender::literal(*text) + " to " + target);
    // POSIX file makes a file reference of the path; the bare literal would send the path as text.
    if (attachmentPath)
        lines.push_back("send (POSIX file " + MessageSender::literal(*attachmentPath) + ") to " + target);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            joined += lineBreak;
        joined += lines[i];
    }
    return joined;
}

std::string participant(const std::string& address, const char* serviceType) {
    return "set targetBuddy to participant " + MessageSender::literal(address) +
           " of (first account whose service type = " + serviceType + ")";
}

// Picks the account that targetBuddy is looked up in. The service name only selects a branch, in
// whatever ASCII case it comes, and is never copied into the script.
std::string participantBlock(const std::string& address, const std::optional<std::string>& service) {
    std::string upper = Text::asciiUppercased(service.value_or(""));
    // RCS goes out through the SMS account; there is no account of its own for it.
    if (upper == "SMS" || upper == "RCS")
        return participant(address, "SMS");
    if (upper == "IMESSAGE")
        return participant(address, "iMessage");
    // An absent or unrecognised service leaves the choice to the script: it looks in the iMessage
    // account, the try block swallows a failed lookup, and a targetBuddy still at missing value is
    // then looked up in the SMS account.
    return std::string("set targetBuddy to missing value\n") + "    try\n" + "        " +
           participant(address, "iMessage") + "\n" + "    end try\n" +
           "    if targetBuddy is missing value then\n" + "        " + participant(address, "SMS") + "\n" +
           "    end if";
}

} // namespace

// The variable set in the first statement must have the same name as the target handed to
// sendLines, or the send statements refer to nothing.
std::string MessageSender::chatScript(const std::string& guid, const std::optional<std::string>& text,
                                      const std::optional<std::string>& attachmentPath) {
    return scriptHead + ("set targetChat to a reference to chat id " + literal(guid)) + lineBreak +
           sendLines(text, attachmentPath, "targetChat") + scriptTail;
}

std::string MessageSender::buddyScript(const std::string& address, const std::optional<std::string>& service,
                                       const std::optional<std::string>& text,
                                       const std::optional<std::string>& attachmentPath) {
    return scriptHead + participantBlock(address, service) + lineBreak +
           sendLines(text, attachmentPath, "targetBuddy") + scriptTail;
}

Result<void> MessageSender::execute(const std::string& script) {
    using Kind = platform::MessagesApp::ScriptOutcome::Kind;
    platform::MessagesApp::ScriptOutcome outcome = m_messages.run(script);
    if (outcome.kind == Kind::succeeded)
        return {};
    if (outcome.kind == Kind::notCompiled)
        return scriptFailed(notCompiledText);
    if (outcome.kind == Kind::timedOut)
        return scriptFailed(timedOutText());
    int64_t number = outcome.errorNumber.value_or(0);
    if (number == automationDeniedNumber)
        return Error::refused(automationDeniedText).named(automationDeniedReason);
    return scriptFailed("[" + std::to_string(number) + "] " +
                        outcome.errorMessage.value_or(unknownScriptErrorText));
}

// Works on the caller's thread, before send() moves to the main thread, so the wait after a launch
// does not hold up the main thread when the caller is another one.
Result<void> MessageSender::ensureMessagesRunning() {
    if (m_messages.isRunning())
        return {};
    using Launch = platform::MessagesApp::Launch;
    Launch launch = m_messages.launchHidden(launchWait);
    if (launch == Launch::notFound || launch == Launch::failed)
        return Error::unavailable(messagesNotRunningText);
    // Messages takes a moment after launching before it accepts scripts; an unanswered launch gets the
    // same chance.
    m_sleep(launchSettle);
    return {};
}

std::string MessageSender::timedOutText() {
    return "Messages did not answer within " + std::to_string(platform::MessagesApp::scriptTimeout.count()) +
           " seconds";
}

Result<MessageSender::Sent> MessageSender::send(const SendMessageRequest& request,
                                                const std::optional<std::string>& attachmentFile) {
    const auto& chatGuid = request.chatGuid;
    const auto& text = request.text;
    if (!m_config.settings().allowSending)
        return Error::refused(sendingDisabledText);
    bool toChat = chatGuid && !chatGuid->empty();
    if (!toChat && !request.handle)
        return Error::badInput(noTargetText);
    // Worded as it always was, for clients that show it; only its status says whose mistake it is.
    if ((!text || text->empty()) && !attachmentFile)
        return Error::badInput(std::string(scriptFailedPrefix) + nothingToSendText);

    if (auto running = ensureMessagesRunning(); !running)
        return running.error();

    std::optional<std::string> file;
    if (attachmentFile) {
        file = m_messages.stageAttachment(*attachmentFile);
        if (!file)
            return scriptFailed(attachmentNotStagedText);
    }
    auto sent = toChat ? execute(chatScript(*chatGuid, text, file))
                       : execute(buddyScript(*request.handle, request.service, text, file));
    if (!sent)
        return sent.error();
    return toChat ? chatGuid : std::nullopt;
}

} // namespace quorvel
