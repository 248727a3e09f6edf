#pragma once

#include "api/Router.h"
#include "base/MainThread.h"
#include "messages/ChatDatabase.h"
#include "platform/MessagesApp.h"
#include "sending/IdempotentSends.h"
#include "sending/MessageSender.h"
#include "sending/SendRateLimiter.h"
#include "sending/Uploads.h"
#include "settings/Config.h"

#include <chrono>
#include <memory>

namespace quorvel {

// POST /uploads stores a file to attach, POST /messages sends through Messages and looks for the sent
// message in the database, GET /send-budget reports the limiter's budget. A send with an Idempotency-Key
// is made once: the key again answers what the first send answered.
class SendingEndpoints {
public:
    static constexpr const char* defaultUploadName = "upload.bin";
    static constexpr const char* emptyUploadText = "empty upload body";
    static constexpr const char* unknownTokenText =
        "unknown attachment token \u2014 POST /api/v1/uploads first";
    static constexpr const char* notRecordedPrefix =
        "The message was not sent, because the send log could not "
        "keep it: ";
    // The header that makes a send idempotent, and the one on an answer that repeats a first one.
    static constexpr const char* idempotencyKeyHeader = "idempotency-key";
    static constexpr const char* replayedHeader = "Idempotent-Replayed";

    struct Dependencies {
        Config& config;
        SendRateLimiter& limiter;
        ChatDatabase& database;
        std::shared_ptr<platform::MessagesApp> messages;
        MainThread& mainThread;
        // Where the files to attach wait for their send.
        Uploads& uploads;
        // The first answers of sends made with an Idempotency-Key.
        IdempotentSends& idempotentSends;
    };

    struct Options {
        // The sent message is looked for this many times, this long apart.
        int polls = 12;
        std::chrono::milliseconds pollInterval{250};
        // The wait after Messages was launched; the default sleeps.
        MessageSender::Sleep launchSleep{};
    };

    // The uploads' options for the files Messages is handed: whatever copy it was given of an upload goes
    // with it.
    static Uploads::Options uploadOptions(std::shared_ptr<platform::MessagesApp> messages,
                                          Uploads::Options options = {});

    SendingEndpoints(Dependencies dependencies, Options options);
    explicit SendingEndpoints(Dependencies dependencies) : SendingEndpoints(dependencies, Options{}) {}

    Result<HTTPResponse> upload(const HTTPRequest& request);
    // Where an upload's body goes as it arrives: a file of the uploads folder.
    std::shared_ptr<HTTPBodySink> uploadReceiver(const HTTPRequest& head);
    Result<HTTPResponse> sendMessage(const HTTPRequest& request);
    HTTPResponse sendBudget(const HTTPRequest& request);

private:
    // The newest message from the user after `baseline` (in `chatGuid`, when given), looked for a few times
    // while Messages writes it.
    std::optional<Message> findSentMessage(int64_t baseline, const std::optional<std::string>& chatGuid);

    Dependencies m_deps;
    Options m_options;
    Uploads& m_uploads;
};

void addSendingEndpoints(Router& router, std::shared_ptr<SendingEndpoints> endpoints);

} // namespace quorvel
