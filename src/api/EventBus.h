#pragma once

#include "base/JSONCoding.h"
#include "base/SerialQueue.h"
#include "http/StreamEvent.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class HTTPStream;

// Fans every event out to all open event streams, and keeps idle streams alive with a comment.
// Publishers on any thread; the subscriber lock is never held while a frame is written.
class EventBus {
public:
    static constexpr std::chrono::seconds heartbeatPeriod{20};
    static constexpr std::chrono::seconds firstClosedCheck{1};
    static constexpr std::chrono::seconds closedCheckPeriod{5};
    static constexpr std::string_view keepaliveText = "keepalive";

    struct Timing {
        std::chrono::steady_clock::duration heartbeat = heartbeatPeriod;
        std::chrono::steady_clock::duration firstCheck = firstClosedCheck;
        std::chrono::steady_clock::duration checkPeriod = closedCheckPeriod;
    };

    EventBus() : EventBus(Timing{}) {}
    // The heartbeat starts with the bus.
    explicit EventBus(Timing timing);
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Registers the stream under a new random id and starts watching for its close; returns the id.
    std::string subscribe(std::shared_ptr<HTTPStream> stream);

    // One event to every open stream, each of which frames it; the same event for all of them.
    void publish(std::shared_ptr<const StreamEvent> event);
    // An event of this name and data, with the id of the message it carries if it carries one.
    void send(std::string_view event, const Json& data, std::optional<int64_t> messageId = std::nullopt);
    // The keepalive comment, as the heartbeat writes it.
    void sendKeepalive();

    size_t subscriberCount() const;

private:
    struct State {
        mutable std::mutex lock;
        std::map<std::string, std::shared_ptr<HTTPStream>> subscribers;
    };
    template <class Write> static void fanOut(State& state, const Write& write);
    static void scheduleClosedCheck(std::weak_ptr<State> state, std::shared_ptr<SerialQueue> queue,
                                    std::string id, std::chrono::steady_clock::duration delay,
                                    std::chrono::steady_clock::duration period);
    void scheduleHeartbeat();

    Timing m_timing;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::shared_ptr<SerialQueue> m_closedChecks = std::make_shared<SerialQueue>("relay.sse.prune");

    SerialQueue m_heartbeatQueue{"relay.sse.heartbeat"};
    std::mutex m_heartbeatLock;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_nextBeat;
    std::shared_ptr<ScheduledWork> m_heartbeat;
};

} // namespace quorvel
