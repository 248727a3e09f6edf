/*
 * Counts the held connections and lists those not yet served in order of arrival, so that a full
 * table can give a newcomer the oldest of these places. The table and its places share one state
 * under one lock, and a place may outlive the table. A place starts as unserved in admit and
 * leaves that list once: when it is served, taken or destroyed. Close callbacks run only after the
 * lock is released.
 */
#include "http/ConnectionTable.h"

#include "base/Log.h"

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

struct ConnectionTable::Place::Entry {
    asio::ip::address peer;
    std::function<void()> close;
    bool served = false;
    bool taken = false;
    // Its position among the unserved, oldest first; valid while it is unserved and not taken.
    std::list<Entry*>::iterator unservedAt;
};

// held counts the places not taken, served or not; the counts in unservedByPeer add up to the
// length of unserved, and a peer with none has no entry.
struct ConnectionTable::Place::State {
    std::mutex lock;
    Limits limits;
    std::function<Clock::time_point()> now;
    size_t held = 0;
    std::list<Entry*> unserved;
    std::map<asio::ip::address, size_t> unservedByPeer;
    // What the table did while full, since its last report.
    size_t taken = 0;
    size_t refused = 0;
    std::optional<Clock::time_point> lastReport;

    // Call it once per entry, under the lock, while the entry is still listed: unservedAt is
    // invalid afterwards.
    void forgetUnservedLocked(Entry& entry) {
        unserved.erase(entry.unservedAt);
        auto peer = unservedByPeer.find(entry.peer);
        if (peer != unservedByPeer.end() && --peer->second == 0)
            unservedByPeer.erase(peer);
    }

    // A line at most once a minute while the table keeps being full, with what was done since the last.
    void reportFullLocked() {
        const auto time = now();
        // The first report goes out at once; after one at 0 s, a refusal at 30 s is only counted
        // and one at 60 s reports both.
        if (lastReport && time - *lastReport < reportInterval)
            return;
        lastReport = time;
        Log::write(
            "the connection table is full (%@ connections): %@ that had sent no request were closed to "
            "make room and %@ new ones were refused since the last report",
            {std::to_string(held), std::to_string(taken), std::to_string(refused)});
        taken = 0;
        refused = 0;
    }
};

ConnectionTable::Place::Place(std::shared_ptr<State> state, std::unique_ptr<Entry> entry)
    : m_state(std::move(state)), m_entry(std::move(entry)) {}

ConnectionTable::Place::~Place() {
    std::lock_guard guard(m_state->lock);
    // admit has already unlisted it and lowered held; doing so again would count it twice.
    if (m_entry->taken)
        return;
    if (!m_entry->served)
        m_state->forgetUnservedLocked(*m_entry);
    --m_state->held;
}

// The place may be taken between admit and this call, when there is no callback to run yet; close
// then runs here instead.
void ConnectionTable::Place::whenTaken(std::function<void()> close) {
    {
        std::lock_guard guard(m_state->lock);
        if (!m_entry->taken) {
            m_entry->close = std::move(close);
            return;
        }
    }
    close();
}

bool ConnectionTable::Place::markServed() {
    std::lock_guard guard(m_state->lock);
    if (m_entry->taken)
        return false;
    // Later requests on a kept connection find it served and change nothing.
    if (!m_entry->served) {
        m_entry->served = true;
        m_state->forgetUnservedLocked(*m_entry);
    }
    return true;
}

ConnectionTable::ConnectionTable(Limits limits, std::function<Clock::time_point()> now)
    : m_state(std::make_shared<Place::State>()) {
    m_state->limits = limits;
    m_state->now = now ? std::move(now) : [] { return Clock::now(); };
}

ConnectionTable::~ConnectionTable() = default;

std::unique_ptr<ConnectionTable::Place> ConnectionTable::admit(const asio::ip::address& peer) {
    std::function<void()> closeTaken;
    std::unique_ptr<Place> place;
    {
        auto& state = *m_state;
        std::lock_guard guard(state.lock);
        // Checked before the table's room, so a peer at its share cannot push out others.
        auto byPeer = state.unservedByPeer.find(peer);
        if (byPeer != state.unservedByPeer.end() && byPeer->second >= state.limits.unservedPerPeer)
            return nullptr;
        if (state.held >= state.limits.connections) {
            if (state.unserved.empty()) {
                ++state.refused;
                state.reportFullLocked();
                return nullptr;
            }
            Place::Entry& oldest = *state.unserved.front();
            oldest.taken = true;
            state.forgetUnservedLocked(oldest);
            --state.held;
            // Moved out under the lock, since the entry's owner may destroy it as soon as the lock
            // is free.
            closeTaken = std::move(oldest.close);
            ++state.taken;
        }
        auto entry = std::make_unique<Place::Entry>();
        entry->peer = peer;
        entry->unservedAt = state.unserved.insert(state.unserved.end(), entry.get());
        ++state.unservedByPeer[peer];
        ++state.held;
        place.reset(new Place(m_state, std::move(entry)));
        if (closeTaken)
            state.reportFullLocked();
    }
    // The callback may lead to a place's destruction, which takes the same lock.
    if (closeTaken)
        closeTaken();
    return place;
}

// Closes nobody: lower limits only take effect in later calls of admit.
void ConnectionTable::setLimits(Limits limits) {
    std::lock_guard guard(m_state->lock);
    m_state->limits = limits;
}

ConnectionTable::Limits ConnectionTable::limits() const {
    std::lock_guard guard(m_state->lock);
    return m_state->limits;
}

size_t ConnectionTable::size() const {
    std::lock_guard guard(m_state->lock);
    return m_state->held;
}

size_t ConnectionTable::unserved() const {
    std::lock_guard guard(m_state->lock);
    return m_state->unserved.size();
}

} // namespace quorvel
