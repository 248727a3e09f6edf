/*
 * Delivers events by copying the subscriber table under its lock and writing to the copy after the
 * lock is released, so a slow write does not hold up subscribe. Closed streams leave the table in
 * two ways: a fan-out that meets one erases it, and a repeating check for each subscriber finds
 * those that close while nothing is sent. The heartbeat and the checks run on separate serial
 * queues. The checks hold the state weakly, so they end by themselves once the bus is gone.
 */
#include "api/EventBus.h"

#include "http/HTTPStream.h"
#include "http/HTTPWire.h"
#include "settings/Config.h"

#include <vector>

namespace quorvel {

EventBus::EventBus(Timing timing) : m_timing(timing) {
    // A very short period could fire the first beat before the constructor returns; the lock makes
    // that beat wait before it reschedules.
    std::lock_guard guard(m_heartbeatLock);
    m_nextBeat = std::chrono::steady_clock::now() + m_timing.heartbeat;
    scheduleHeartbeat();
}

EventBus::~EventBus() {
    {
        std::lock_guard guard(m_heartbeatLock);
        // Stops a beat that is already running from scheduling another. The lock is released
        // before the sync below, because that beat needs it to finish.
        m_stopping = true;
        if (m_heartbeat)
            m_heartbeat->cancel();
    }
    // A beat that is already running finishes before the bus goes away.
    m_heartbeatQueue.sync([] {});
}

// The caller holds m_heartbeatLock, and the period must be above zero or the loop below would not
// end.
void EventBus::scheduleHeartbeat() {
    // Deadlines are counted from the bus's creation, so the period does not drift with the work of each beat.
    auto now = std::chrono::steady_clock::now();
    // Missed beats are skipped, not made up: with a period of 20 seconds, a deadline of 20 and a
    // clock at 65, the next beat is at 80.
    while (m_nextBeat <= now)
        m_nextBeat += m_timing.heartbeat;
    m_heartbeat = m_heartbeatQueue.after(m_nextBeat - now, [this] {
        sendKeepalive();
        std::lock_guard guard(m_heartbeatLock);
        if (!m_stopping)
            scheduleHeartbeat();
    });
}

std::string EventBus::subscribe(std::shared_ptr<HTTPStream> stream) {
    std::string id = Config::makeServerId();
    {
        std::lock_guard guard(m_state->lock);
        m_state->subscribers[id] = std::move(stream);
    }
    scheduleClosedCheck(m_state, m_closedChecks, id, m_timing.firstCheck, m_timing.checkPeriod);
    return id;
}

void EventBus::scheduleClosedCheck(std::weak_ptr<State> weak, std::shared_ptr<SerialQueue> queue,
                                   std::string id, std::chrono::steady_clock::duration delay,
                                   std::chrono::steady_clock::duration period) {
    queue->after(delay, [weak, queue, id = std::move(id), period] {
        auto state = weak.lock();
        if (!state)
            return;
        std::shared_ptr<HTTPStream> stream;
        {
            std::lock_guard guard(state->lock);
            auto it = state->subscribers.find(id);
            // Already removed by a publish or a keepalive.
            if (it == state->subscribers.end())
                return;
            // The copy keeps the stream alive while it is asked for its state outside the lock.
            stream = it->second;
        }
        if (stream->isClosed()) {
            std::lock_guard guard(state->lock);
            state->subscribers.erase(id);
            return;
        }
        scheduleClosedCheck(weak, queue, id, period, period);
    });
}

template <class Write> void EventBus::fanOut(State& state, const Write& write) {
    std::vector<std::pair<std::string, std::shared_ptr<HTTPStream>>> snapshot;
    {
        std::lock_guard guard(state.lock);
        if (state.subscribers.empty())
            return;
        snapshot.assign(state.subscribers.begin(), state.subscribers.end());
    }
    std::vector<std::string> closed;
    for (const auto& [id, stream] : snapshot) {
        if (stream->isClosed())
            closed.push_back(id);
        else
            write(*stream);
    }
    if (closed.empty())
        return;
    // The table may have changed since the snapshot; erasing an id that is already gone does
    // nothing.
    std::lock_guard guard(state.lock);
    for (const auto& id : closed)
        state.subscribers.erase(id);
}

void EventBus::publish(std::shared_ptr<const StreamEvent> event) {
    fanOut(*m_state, [&](HTTPStream& stream) { stream.send(event); });
}

void EventBus::send(std::string_view event, const Json& data, std::optional<int64_t> messageId) {
    publish(StreamEvent::encode(std::string(event), data, messageId));
}

void EventBus::sendKeepalive() {
    const auto frame = std::make_shared<const std::string>(HTTPWire::commentFrame(keepaliveText));
    fanOut(*m_state, [&](HTTPStream& stream) { stream.write(frame); });
}

size_t EventBus::subscriberCount() const {
    std::lock_guard guard(m_state->lock);
    return m_state->subscribers.size();
}

} // namespace quorvel
