#include "service/EventStreamEndpoint.h"

#include "api/EventBus.h"
#include "base/SerialQueue.h"
#include "base/Text.h"
#include "http/HTTPStream.h"
#include "http/StreamEvent.h"
#include "messages/ChatDatabase.h"
#include "messages/DeliveredMessages.h"
#include "service/HelloEvent.h"
#include "settings/Config.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel {

namespace {
constexpr int64_t catchUpPage = 500;
constexpr const char* helloEvent = "hello";
constexpr const char* messageEvent = "message";
constexpr std::chrono::milliseconds roomCheck{5};
constexpr std::chrono::seconds roomDeadline{30};

// What the bus writes to while a stream catches up: its events wait until the catch-up has met the live
// position, and then the messages the catch-up already sent are left out (the watcher publishes in id
// order, so only until the first message that is new to the client). Comments (keepalives) wait in line
// with the events.
class CatchUpTransport : public HTTPStream::Transport {
public:
    explicit CatchUpTransport(std::shared_ptr<HTTPStream> stream) : m_stream(std::move(stream)) {}

    bool send(std::shared_ptr<const std::string> frame) override { return pass({nullptr, std::move(frame)}); }
    bool sendEvent(std::shared_ptr<const StreamEvent> event) { return pass({std::move(event), nullptr}); }
    size_t unsentBytes() const override { return m_stream->unsentBytes(); }
    void cancel() override { m_stream->close(); }

    // The catch-up sent everything up to `lastSent`: what waited goes out now, and from here on events pass.
    void goLive(std::optional<int64_t> lastSent) {
        std::lock_guard guard(m_lock);
        m_lastSent = lastSent;
        m_holding = false;
        auto held = std::move(m_held);
        m_held.clear();
        m_heldBytes = 0;
        for (auto& item : held)
            forwardUnderLock(std::move(item));
    }

private:
    // An event, or a frame of its own.
    struct Item {
        std::shared_ptr<const StreamEvent> event;
        std::shared_ptr<const std::string> frame;
    };

    bool pass(Item item) {
        std::lock_guard guard(m_lock);
        if (m_stream->isClosed())
            return false;
        if (m_holding) {
            m_heldBytes += item.event ? item.event->frame()->size() : item.frame->size();
            m_held.push_back(std::move(item));
            // Held frames count against the cap like unsent ones.
            return m_heldBytes + m_stream->unsentBytes() <= HTTPStream::maxUnsentBytes;
        }
        forwardUnderLock(std::move(item));
        return !m_stream->isClosed();
    }

    void forwardUnderLock(Item item) {
        if (!item.event) {
            m_stream->write(std::move(item.frame));
            return;
        }
        if (m_lastSent) {
            const auto& id = item.event->messageId();
            if (id && *id <= *m_lastSent)
                return;
            if (id)
                m_lastSent.reset();
        }
        m_stream->send(std::move(item.event));
    }

    std::shared_ptr<HTTPStream> m_stream;
    std::mutex m_lock;
    bool m_holding = true;
    std::vector<Item> m_held;
    size_t m_heldBytes = 0;
    std::optional<int64_t> m_lastSent;
};

// The stream the bus holds during and after a catch-up: it hands the bus's events to its transport as
// they are, and keeps the transport alive.
class CatchUpStream : public HTTPStream {
public:
    explicit CatchUpStream(std::shared_ptr<CatchUpTransport> transport)
        : HTTPStream(transport), m_transport(std::move(transport)) {}

    void send(std::shared_ptr<const StreamEvent> event) override {
        if (!isClosed() && !m_transport->sendEvent(std::move(event)))
            close();
    }

private:
    std::shared_ptr<CatchUpTransport> m_transport;
};

// A catch-up can be larger than the unsent bytes a stream may hold, and frames queued by the stream
// handler only start to leave once it returns. So it goes out page by page, each part once the client has
// taken most of the previous one: otherwise a long catch-up would close the stream every time, and the
// client would reconnect with the same "after_id" for ever.
struct Replay {
    // Where the parts wait for room; a copy shares the queue's work, so it outlives the endpoint's owner.
    std::optional<SerialQueue> queue;
    std::shared_ptr<HTTPStream> stream;
    std::shared_ptr<CatchUpTransport> live;
    ChatDatabase* database = nullptr;
    std::vector<Message> messages;
    size_t next = 0;
    int64_t after = 0;
    std::optional<int64_t> lastSent;
    bool lastPage = false;
    std::chrono::steady_clock::time_point deadline;
};

// The next page after the last message sent.
bool loadPage(Replay& replay) {
    auto page = replay.database->messages({.chatGuid = {}, .limit = catchUpPage, .afterId = replay.after});
    if (!page)
        return false;
    replay.messages = std::move(*page);
    replay.next = 0;
    replay.lastPage = countMessages(replay.messages) < static_cast<size_t>(catchUpPage);
    if (!replay.messages.empty())
        replay.after = replay.messages.back().id;
    return true;
}

void continueReplay(const std::shared_ptr<Replay>& replay) {
    for (;;) {
        while (replay->next < replay->messages.size()) {
            if (replay->stream->isClosed())
                return;
            // A client that takes nothing for this long meets the cap instead.
            if (replay->stream->unsentBytes() > HTTPStream::maxUnsentBytes / 2 &&
                std::chrono::steady_clock::now() < replay->deadline) {
                replay->queue->after(roomCheck, [replay] { continueReplay(replay); });
                return;
            }
            const Message& message = replay->messages[replay->next++];
            replay->stream->send(StreamEvent::encode(messageEvent, message.toJSON(), message.id));
            replay->lastSent = message.id;
            replay->deadline = std::chrono::steady_clock::now() + roomDeadline;
        }
        // The newest messages were sent, or the database cannot be read now: the stream goes live, and the
        // client asks again from its last id next time.
        if (replay->lastPage || !loadPage(*replay) || replay->messages.empty()) {
            replay->live->goLive(replay->lastSent);
            return;
        }
    }
}

// A Last-Event-ID as this stream writes ids: a decimal message id.
std::optional<int64_t> lastEventId(const std::string& text) {
    auto value = Text::parseInt64(text);
    if (value && *value < 0)
        return std::nullopt;
    return value;
}

// Where the catch-up for a client's last id starts, and whether that id is of a history the database no
// longer holds: above its newest message, naming a message other than the one given under that id, or
// within the ids a restore gave anew (a client may mean either message by it: it is told to reload, and
// gets everything since the restore point rather than lose what it did not have).
struct ResumePoint {
    int64_t after = 0;
    bool reset = false;
};
Result<ResumePoint> resumePoint(int64_t lastId, int64_t newest, ChatDatabase& database,
                                const DeliveredMessages& delivered) {
    bool replaced = lastId > newest || delivered.wasReplaced(lastId);
    if (!replaced) {
        auto given = delivered.digestAt(lastId);
        auto present = database.messageGuid(lastId);
        if (!present)
            return present.error();
        replaced = given && (!*present || DeliveredMessages::digest(**present) != *given);
    }
    if (!replaced)
        return ResumePoint{lastId, false};
    // Without a restore seen by this process, nothing tells where the histories part: the client reloads.
    return ResumePoint{std::min(delivered.restoredTo().value_or(newest), lastId), true};
}

} // namespace

void addEventStreamEndpoint(Router& router, EventBus& events, Config& config, ChatDatabase& database,
                            std::shared_ptr<const DeliveredMessages> delivered,
                            const SerialQueue& replayQueue) {
    router.add("GET", "events",
               [&events, &config, &database, delivered, replayQueue](const HTTPRequest& request,
                                                                     const Router::Captures&) {
                   // An EventSource resumes with the id of the last event it saw, which is newer than the
                   // "after_id" of the URL it keeps reconnecting to once it has seen anything.
                   std::optional<int64_t> afterId = intQuery(request, "after_id");
                   if (auto header = request.header("last-event-id"))
                       if (auto last = lastEventId(*header); last && (!afterId || *last > *afterId))
                           afterId = last;
                   HTTPResponse response;
                   response.streamHandler = [&events, &config, &database, delivered, replayQueue,
                                             afterId](std::shared_ptr<HTTPStream> stream) {
                       // Subscribed first, so that nothing published from here on is missed: during a
                       // catch-up through a stream that holds the bus's frames until the catch-up is done.
                       std::shared_ptr<CatchUpTransport> live;
                       if (afterId) {
                           live = std::make_shared<CatchUpTransport>(stream);
                           events.subscribe(std::make_shared<CatchUpStream>(live));
                       } else {
                           events.subscribe(stream);
                       }
                       HelloEvent hello{config.settings().serverId};
                       std::optional<int64_t> replayAfter = afterId;
                       // Unreadable, the latest id is reported as 0; the stream still carries live events.
                       if (auto latest = database.latestMessageId()) {
                           hello.latestMessageId = *latest;
                           if (afterId) {
                               if (auto point =
                                       resumePoint(*afterId, hello.latestMessageId, database, *delivered)) {
                                   replayAfter = point->after;
                                   hello.reset = point->reset;
                               }
                           }
                       }
                       // The hello's id is what the client has seen once it has the hello: the position it
                       // catches up from, or the latest message, so that a reconnect resumes from there.
                       std::optional<int64_t> helloId = replayAfter;
                       if (!helloId && hello.latestMessageId > 0)
                           helloId = hello.latestMessageId;
                       stream->send(StreamEvent::encode(helloEvent, hello.toJSON(), helloId));
                       if (!afterId)
                           return;
                       auto replay = std::make_shared<Replay>();
                       replay->queue = replayQueue;
                       replay->stream = std::move(stream);
                       replay->live = std::move(live);
                       replay->database = &database;
                       replay->after = *replayAfter;
                       replay->deadline = std::chrono::steady_clock::now() + roomDeadline;
                       if (!loadPage(*replay))
                           replay->lastPage = true;
                       continueReplay(replay);
                   };
                   return response;
               });
}

} // namespace quorvel
