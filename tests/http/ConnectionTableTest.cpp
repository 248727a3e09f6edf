/*
 * Tests how a limited number of connection places is shared out, first on ConnectionTable alone
 * and then through a running server. A connection is unserved until markServed succeeds; when the
 * table is full, a newcomer takes the place of the oldest unserved one, and is refused if there is
 * none. A second limit caps the unserved places of one peer address. The first group drives the
 * table directly with made-up addresses and a clock the test moves by hand. The second opens real
 * sockets that stall in different ways and checks that a client with a proper request still gets
 * in.
 */
#include "http/ConnectionTable.h"

#include "TLSTestClient.h"
#include "TestServer.h"
#include "base/Log.h"

#include <arpa/inet.h>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Both addresses are from a range reserved for documentation. The table only compares them;
// nothing connects to them.
const asio::ip::address stranger = asio::ip::make_address("192.0.2.1");
const asio::ip::address paired = asio::ip::make_address("192.0.2.2");

// A place and whether its connection was told to close.
struct Held {
    std::unique_ptr<ConnectionTable::Place> place;
    // Shared with the callback in the place, so the flag stays valid when a Held is moved, as into
    // the vector further down.
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);
};

// The place is null when the table refuses. Otherwise the callback is set at once, so a later loss
// of the place shows in closed.
Held admit(ConnectionTable& table, const asio::ip::address& peer) {
    Held held;
    held.place = table.admit(peer);
    if (held.place)
        held.place->whenTaken([closed = held.closed] { *closed = true; });
    return held;
}

std::mutex logLock;
std::vector<std::string> logged;
void keepLine(std::string_view line) {
    std::lock_guard guard(logLock);
    // The line is copied because the view need not outlive the call.
    logged.emplace_back(line);
}

} // namespace

TEST(ConnectionTable, ANewcomerTakesThePlaceOfTheOldestUnservedAndServedConnectionsKeepTheirs) {
    // The share of 100 is out of reach here, so only the three places decide.
    ConnectionTable table({.connections = 3, .unservedPerPeer = 100});
    Held servedFirst = admit(table, paired);
    ASSERT_TRUE(servedFirst.place->markServed());
    Held oldest = admit(table, stranger);
    Held younger = admit(table, stranger);
    EXPECT_EQ(table.size(), 3u);

    // The fourth connection for three places. The first admitted is served and therefore passed
    // over, which leaves the older of the two strangers to go.
    Held newcomer = admit(table, paired);
    ASSERT_TRUE(newcomer.place);
    EXPECT_TRUE(*oldest.closed);
    EXPECT_FALSE(*younger.closed);
    EXPECT_FALSE(*servedFirst.closed);
    // The closed connection learns it lost its place when its head completes, and gives back nothing.
    EXPECT_FALSE(oldest.place->markServed());
    // This place already belongs to the newcomer. Were it given back again, the size would drop to
    // 2 while three connections still hold places.
    oldest.place.reset();
    EXPECT_EQ(table.size(), 3u);

    ASSERT_TRUE(younger.place->markServed());
    ASSERT_TRUE(newcomer.place->markServed());
    // Every place is held by a served connection: the next one gets none, and nobody is closed.
    EXPECT_FALSE(table.admit(stranger));
    EXPECT_FALSE(*servedFirst.closed || *younger.closed || *newcomer.closed);
    // A served connection that leaves frees its place.
    younger.place.reset();
    EXPECT_TRUE(admit(table, stranger).place);
}

TEST(ConnectionTable, OnePeerHoldsOnlyItsShareOfUnservedPlaces) {
    ConnectionTable table({.connections = 100, .unservedPerPeer = 2});
    Held first = admit(table, stranger);
    Held second = admit(table, stranger);
    EXPECT_FALSE(table.admit(stranger));
    // The temporary Held gives its place back at the end of this statement, so it is not in the
    // unserved count checked at the end.
    EXPECT_TRUE(admit(table, paired).place);
    // Served connections are not counted against the share; unserved ones that leave give theirs back.
    ASSERT_TRUE(first.place->markServed());
    // With the first one served, only the second counts against the share of 2, so there is room
    // for a third.
    Held third = admit(table, stranger);
    ASSERT_TRUE(third.place);
    second.place.reset();
    Held fourth = admit(table, stranger);
    EXPECT_TRUE(fourth.place);
    // The third and the fourth remain; the first is served and the second has left.
    EXPECT_EQ(table.unserved(), 2u);
}

TEST(ConnectionTable, APlaceTakenBeforeItsConnectionSaidHowToCloseClosesItAtOnce) {
    ConnectionTable table({.connections = 1, .unservedPerPeer = 10});
    auto early = table.admit(stranger);
    // With a single place, this takes it from the early connection, which has not yet set a
    // callback. The table has to remember that until whenTaken is called.
    auto newcomer = table.admit(paired);
    ASSERT_TRUE(newcomer);
    bool closed = false;
    early->whenTaken([&] { closed = true; });
    EXPECT_TRUE(closed);
}

TEST(ConnectionTable, AFullTableIsLoggedAtMostOnceAMinuteWithWhatItDid) {
    auto now = ConnectionTable::Clock::now();
    // The clock reads the local variable by reference, so adding to it moves the table's time
    // without waiting.
    ConnectionTable table({.connections = 2, .unservedPerPeer = 100}, [&] { return now; });
    logged.clear();
    Log::setSink(keepLine);
    std::vector<Held> held;
    // The first two fill the table. The third closes one connection and is reported at once; the
    // fourth and fifth close two more within the same minute, which are kept for the next report.
    for (int i = 0; i < 5; ++i)
        held.push_back(admit(table, stranger));
    // The two connections still open become served, so that from here on newcomers are refused
    // instead of making room.
    for (auto& h : held) {
        if (h.place && !*h.closed) {
            ASSERT_TRUE(h.place->markServed());
        }
    }
    EXPECT_FALSE(table.admit(stranger)); // refused: both held places are served
    // One second short of the interval nothing is logged. The next second reaches it exactly, and
    // the refusal that sets off the report is counted in it.
    now += ConnectionTable::reportInterval - 1s;
    EXPECT_FALSE(table.admit(stranger));
    now += 1s;
    EXPECT_FALSE(table.admit(stranger));
    // The sink is put back before the assertions, since a failed ASSERT leaves the test at once
    // and later tests would still log into this list.
    Log::setSink(Log::writeToStandardError);

    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "[Quorvel] the connection table is full (2 connections): 1 that had sent no request "
                         "were closed to make room and 0 new ones were refused since the last report");
    // The second line counts what came after the first: two places taken, then three refusals.
    EXPECT_EQ(logged[1], "[Quorvel] the connection table is full (2 connections): 2 that had sent no request "
                         "were closed to make room and 3 new ones were refused since the last report");
}

namespace {

// The strangers who take a place and ask nothing: each connects as its kind does, then waits.
enum class Stranger { tcpSilent, tlsIdle, slowHead, halfATLSRecord };

// Returns a connection that will stay unserved, or null if connecting or sending failed. Two kinds
// complete a TLS handshake first; the other two stay on plain TCP.
std::unique_ptr<test::TLSTestClient> connectStranger(Stranger kind, uint16_t port) {
    test::TLSTestClient::Options options;
    options.tls = kind == Stranger::tlsIdle || kind == Stranger::slowHead;
    auto client = std::make_unique<test::TLSTestClient>(options);
    if (!client->connect(port))
        return nullptr;
    // The slow head stops inside a header line, so it never completes. The half record is a
    // five-byte header and one byte of the 512 it announces; its length is passed explicitly
    // because it contains a zero byte, where a C string would end.
    bool sent = true;
    if (kind == Stranger::slowHead)
        sent = client->send("GET / HTTP/1.1\r\nHost: x\r\nX-Wait: ");
    else if (kind == Stranger::halfATLSRecord)
        sent = client->send(std::string("\x16\x03\x01\x02\x00\x01", 6)); // a handshake record of 512 bytes
    return sent ? std::move(client) : nullptr;
}

// Binds to port 0, which lets the system choose a free port, so only a missing address makes it
// fail. Linux answers on the whole 127 block.
bool loopbackHasAnotherAddress() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// Once the response has been read the server has served this connection. It stays open, so the
// client goes on holding its place.
bool servedOnce(test::TLSTestClient& client, uint16_t port) {
    return client.connect(port) && client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
           client.readResponse().has_value();
}

} // namespace

TEST(ConnectionTableOnTheServer, ThePairedClientGetsInPastATableFullOfStrangersOfEveryKind) {
    constexpr size_t places = 8;
    for (Stranger kind :
         {Stranger::tcpSilent, Stranger::tlsIdle, Stranger::slowHead, Stranger::halfATLSRecord}) {
        SCOPED_TRACE(static_cast<int>(kind));
        test::TestServer server([](const HTTPRequest&) { return HTTPResponse{}; }, true, 1 << 20, {},
                                [](HTTPServer& s) {
                                    s.setMaxConnections(places);
                                    s.setUnservedConnectionsPerPeer(1000); // every stranger is on 127.0.0.1
                                });
        const uint16_t port = server.port();
        test::TLSTestClient kept;
        // Served before any stranger arrives, this is the oldest connection of all and must still
        // outlast them.
        ASSERT_TRUE(servedOnce(kept, port));
        std::deque<std::unique_ptr<test::TLSTestClient>> strangers;
        for (size_t i = 1; i < places; ++i) {
            strangers.push_back(connectStranger(kind, port));
            ASSERT_TRUE(strangers.back());
        }
        // A client's connect can return before the server has accepted, so the count is waited
        // for: one kept client and seven strangers.
        ASSERT_TRUE(test::eventually([&] { return server.server().connectionCount() == places; }));

        // The table stays full of strangers while the paired client connects again and again.
        for (int attempt = 0; attempt < 12; ++attempt) {
            // The client needs a stranger's place when the table is full, then leaves, and a fresh
            // stranger fills up again. Twelve rounds are more than the seven strangers present at
            // the start.
            test::TLSTestClient paired;
            EXPECT_TRUE(servedOnce(paired, port)) << attempt;
            paired.close();
            strangers.push_back(connectStranger(kind, port));
            ASSERT_TRUE(strangers.back());
        }
        // The oldest strangers made room; the served connection kept its place.
        EXPECT_TRUE(strangers.front()->waitForClose());
        EXPECT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && kept.readResponse());
        EXPECT_LE(server.server().connectionCount(), places);
    }
}

TEST(ConnectionTableOnTheServer, OneAddressHoldsOnlyItsShareOfConnectionsThatAskNothing) {
    if (!loopbackHasAnotherAddress())
        GTEST_SKIP() << "this loopback has no address but 127.0.0.1 (macOS adds others only by hand)";
    test::TestServer server([](const HTTPRequest&) { return HTTPResponse{}; }, true, 1 << 20, {},
                            [](HTTPServer& s) { s.setUnservedConnectionsPerPeer(4); });
    std::vector<std::unique_ptr<test::TLSTestClient>> strangers;
    for (int i = 0; i < 4; ++i) {
        strangers.push_back(connectStranger(Stranger::tlsIdle, server.port()));
        ASSERT_TRUE(strangers.back());
    }
    ASSERT_TRUE(test::eventually([&] { return server.server().connectionCount() == 4; }));
    // The fifth from one address. The TLS kind matters: its handshake fails when the server
    // closes, while a bare TCP connect could succeed before that.
    EXPECT_FALSE(connectStranger(Stranger::tlsIdle, server.port()));
    test::TLSTestClient::Options fromElsewhere;
    // Another source address makes this a different peer to the server, with a share of its own.
    fromElsewhere.source = "127.0.0.2";
    test::TLSTestClient paired(fromElsewhere);
    EXPECT_TRUE(servedOnce(paired, server.port()));
}
