#include "service/EventStreamEndpoint.h"

#include "api/EventBus.h"
#include "base/SerialQueue.h"
#include "http/HTTPStream.h"
#include "messages/ChatDatabase.h"
#include "service/HelloEvent.h"
#include "settings/Config.h"

#include <charconv>
#include <chrono>

namespace quorvel {

namespace {
constexpr int64_t catchUpLimit = 500;
constexpr const char* helloEvent = "hello";
constexpr const char* messageEvent = "message";
constexpr std::chrono::milliseconds roomCheck{5};
constexpr std::chrono::seconds roomDeadline{30};

// A replay of up to 500 messages can be larger than the unsent bytes a stream may hold, and frames queued
// by the stream handler only start to leave once it returns. So the replay goes out in parts, each once the
// client has taken most of the previous one: otherwise a large replay would close the stream every time,
// and the client would reconnect with the same "after_id" for ever.
struct Replay {
    std::shared_ptr<HTTPStream> stream;
    std::vector<Message> messages;
    size_t next = 0;
    std::chrono::steady_clock::time_point deadline;
};

SerialQueue& replayQueue() {
    static SerialQueue* queue = new SerialQueue("relay.sse.replay");
    return *queue;
}

void continueReplay(const std::shared_ptr<Replay>& replay) {
    while (replay->next < replay->messages.size()) {
        if (replay->stream->isClosed())
            return;
        // A client that takes nothing for this long meets the cap instead.
        if (replay->stream->unsentBytes() > HTTPStream::maxUnsentBytes / 2 &&
            std::chrono::steady_clock::now() < replay->deadline) {
            replayQueue().after(roomCheck, [replay] { continueReplay(replay); });
            return;
        }
        const Message& message = replay->messages[replay->next++];
        replay->stream->sendEvent(messageEvent, message.toJSON(), message.id);
    }
}
std::optional<int64_t> lastEventId(const std::string& text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}
} // namespace

void addEventStreamEndpoint(Router& router, EventBus& events, Config& config, ChatDatabase& database) {
    router.add(
        "GET", "events", [&events, &config, &database](const HTTPRequest& request, const Router::Captures&) {
            // An EventSource resumes with the id of the last event it saw; "after_id" wins when both are
            // given.
            std::optional<int64_t> afterId = intQuery(request, "after_id");
            if (!afterId)
                if (auto last = request.header("last-event-id"))
                    afterId = lastEventId(*last);
            HTTPResponse response;
            response.streamHandler = [&events, &config, &database,
                                      afterId](std::shared_ptr<HTTPStream> stream) {
                // Subscribed first, so that nothing published from here on is missed; it may come before
                // hello.
                events.subscribe(stream);
                HelloEvent hello{config.settings().serverId};
                try {
                    hello.latestMessageId = database.latestMessageId();
                } catch (const std::exception&) {
                    // Reported as 0; the stream still carries live events.
                }
                stream->sendEvent(helloEvent, hello.toJSON());
                if (!afterId)
                    return;
                auto replay = std::make_shared<Replay>();
                try {
                    replay->messages =
                        database.messages({.chatGuid = {}, .limit = catchUpLimit, .afterId = *afterId});
                } catch (const std::exception&) {
                    return;
                }
                replay->stream = std::move(stream);
                replay->deadline = std::chrono::steady_clock::now() + roomDeadline;
                continueReplay(replay);
            };
            return response;
        });
}

} // namespace quorvel
