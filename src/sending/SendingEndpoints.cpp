#include "sending/SendingEndpoints.h"

#include "api/RequestBody.h"
#include "sending/SendMessageRequest.h"
#include "sending/SendMessageResponse.h"
#include "sending/UploadResponse.h"

#include <thread>

namespace quorvel {

Uploads::Options SendingEndpoints::uploadOptions(std::shared_ptr<platform::MessagesApp> messages,
                                                 Uploads::Options options) {
    // Whatever copy Messages was handed of an upload goes with it.
    options.onDelete = [messages, next = std::move(options.onDelete)](const std::string& path) {
        // The copy made for Messages goes first, then the handler the caller had set, which this
        // wrapper keeps alive instead of replacing.
        messages->unstageAttachment(path);
        if (next)
            next(path);
    };
    return options;
}

SendingEndpoints::SendingEndpoints(Dependencies dependencies, Options options)
    : m_deps(dependencies), m_options(std::move(options)), m_uploads(m_deps.uploads) {}

Result<HTTPResponse> SendingEndpoints::upload(const HTTPRequest& request) {
    // The query wins over the header, and the default name stands in for both. Only the extension
    // reaches the stored file: "a.png" gives a token ending in ".png", no name at all one ending
    // in ".bin".
    std::string fileName =
        request.queryValue("filename").value_or(request.header("x-filename").value_or(defaultUploadName));
    // A large body went to its file as it arrived.
    auto receiver = std::dynamic_pointer_cast<Uploads::Receiver>(request.bodySink);
    const uint64_t size = receiver ? receiver->size() : request.body.size();
    // Refused before a token exists; an empty file a receiver opened goes when the receiver does.
    if (size == 0)
        return Error::badInput(emptyUploadText);
    Result<std::string> token =
        receiver ? m_uploads.store(*receiver, fileName) : m_uploads.store(request.body, fileName);
    if (!token)
        return token.error();
    return HTTPResponse::json(UploadResponse{*token, static_cast<int64_t>(size)}, 201);
}

std::shared_ptr<HTTPBodySink> SendingEndpoints::uploadReceiver(const HTTPRequest&) {
    // upload() casts this sink back to Uploads::Receiver, so another sink type here would make it
    // read request.body instead.
    return m_uploads.receive();
}

Result<HTTPResponse> SendingEndpoints::sendMessage(const HTTPRequest& request) {
    // A key already sent with answers as its first send did, before anything else: nothing is sent, and
    // nothing is charged.
    std::optional<IdempotentSends::Claim> claim;
    if (auto key = request.header(idempotencyKeyHeader)) {
        auto begun = m_deps.idempotentSends.begin(*key);
        if (!begun)
            return begun.error();
        if (auto* first = std::get_if<IdempotentSends::Answer>(&*begun)) {
            // The first answer's bytes, with the type every JSON answer has.
            HTTPResponse again = HTTPResponse::json(Json::object(), first->status);
            again.body = first->body;
            again.headers[replayedHeader] = "true";
            return again;
        }
        claim.emplace(std::move(std::get<IdempotentSends::Claim>(*begun)));
    }
    // Before the body is read: a client sending in a loop is refused whatever it sends.
    if (auto allowed = m_deps.limiter.check(); !allowed)
        return allowed.error();

    Result<SendMessageRequest> decoded = decodeBody<SendMessageRequest>(request);
    if (!decoded)
        return decoded.error();
    const SendMessageRequest& body = *decoded;

    std::optional<std::string> attachment;
    if (body.uploadToken) {
        attachment = m_uploads.resolve(*body.uploadToken);
        if (!attachment)
            return Error::badInput(unknownTokenText);
    }

    // Without a baseline every message counts as new; the send itself does not need the database.
    auto latest = m_deps.database.latestMessageId();
    int64_t baseline = latest ? *latest : 0;

    // Recorded before it goes: a send the log could not keep would escape the caps after a restart.
    auto recorded = m_deps.limiter.record();
    if (!recorded)
        return Error(Error::Kind::storage, notRecordedPrefix + recorded.error().description(),
                     recorded.error().code());
    MessageSender sender(m_deps.config, *m_deps.messages, m_options.launchSleep);
    Result<MessageSender::Sent> sentTo = sender.send(body, attachment);
    if (!sentTo) {
        m_deps.limiter.forget(*recorded);
        return sentTo.error();
    }

    SendMessageResponse response;
    response.message = findSentMessage(baseline, *sentTo);
    response.chatGuid = response.message && response.message->chatGuid ? response.message->chatGuid : *sentTo;
    if (body.uploadToken)
        m_uploads.consume(*body.uploadToken);
    HTTPResponse answer = HTTPResponse::json(response, 201);
    if (claim)
        claim->keep({answer.status, answer.body});
    return answer;
}

std::optional<Message> SendingEndpoints::findSentMessage(int64_t baseline,
                                                         const std::optional<std::string>& chatGuid) {
    // Each poll sleeps first, so the defaults wait up to 12 times 250 ms, 3 seconds, on the
    // calling thread. A failed query uses up its poll and the next one tries again.
    for (int poll = 0; poll < m_options.polls; ++poll) {
        std::this_thread::sleep_for(m_options.pollInterval);
        auto recent = m_deps.database.messages({.limit = 25, .afterId = baseline});
        if (!recent)
            continue;
        // Walked from the back, so the last match wins. Without a chat, any message from the user
        // after the baseline matches.
        for (auto it = recent->rbegin(); it != recent->rend(); ++it)
            if (it->isFromMe && (!chatGuid || it->chatGuid == chatGuid))
                return *it;
    }
    return std::nullopt;
}

HTTPResponse SendingEndpoints::sendBudget(const HTTPRequest&) {
    return HTTPResponse::json(m_deps.limiter.budget());
}

void addSendingEndpoints(Router& router, std::shared_ptr<SendingEndpoints> endpoints) {
    router.add("POST", "uploads",
               [endpoints](const HTTPRequest& r, const Router::Captures&) { return endpoints->upload(r); });
    // Same method and path as the handler above: the sink takes a body as it arrives, then
    // upload() finds it in the request.
    router.addBodySink("POST", "uploads",
                       [endpoints](const HTTPRequest& head) { return endpoints->uploadReceiver(head); });
    router.add("POST", "messages", [endpoints](const HTTPRequest& r, const Router::Captures&) {
        return endpoints->sendMessage(r);
    });
    router.add("GET", "send-budget", [endpoints](const HTTPRequest& r, const Router::Captures&) {
        return endpoints->sendBudget(r);
    });
}

} // namespace quorvel
