#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvel {

// The places a server has for connections. A connection that has not yet sent a whole request head (one
// still shaking hands, silent since, or sending its head) holds its place only until the table is full:
// then a new connection takes the place of the oldest such one, so that strangers who connect and wait
// never lock out a client that has something to ask. Connections that have been served keep theirs. One
// peer address holds at most so many unserved places at once, whatever room there is.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        size_t connections = 4096;
        size_t unservedPerPeer = 64;
    };

    // A connection's place, held for its whole life and given back when destroyed.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Who closes the connection when a newcomer takes its place; called on the table's caller's thread,
        // outside the table's lock. Called at once when the place was already taken.
        void whenTaken(std::function<void()> close);
        // The connection has a whole request head: its place is its own from now on. False when the place
        // was taken meanwhile, and the connection must close instead of serving the request.
        bool markServed();

    private:
        friend class ConnectionTable;
        struct Entry;
        struct State;
        Place(std::shared_ptr<State> state, std::unique_ptr<Entry> entry);
        std::shared_ptr<State> m_state;
        std::unique_ptr<Entry> m_entry;
    };

    // `now` is the clock the once-a-minute report reads; the default is the steady clock.
    explicit ConnectionTable(Limits limits, std::function<Clock::time_point()> now = {});
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // A place for a new connection from `peer`, or null when it gets none: the peer already holds its share
    // of unserved places, or the table is full of served connections. When the table is full the oldest
    // unserved connection loses its place to this one.
    std::unique_ptr<Place> admit(const asio::ip::address& peer);

    void setLimits(Limits limits);
    Limits limits() const;
    // Places held now.
    size_t size() const;
    // Places held now by connections that have not been served.
    size_t unserved() const;

    // The table logs when it is full at most this often, with what it did since the last line.
    static constexpr std::chrono::seconds reportInterval{60};

private:
    std::shared_ptr<Place::State> m_state;
};

} // namespace quorvel
