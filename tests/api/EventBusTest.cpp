#include "api/EventBus.h"

#include "EventStreamClient.h"
#include "JoiningThread.h"
#include "TestServer.h"
#include "http/HTTPStream.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// A server whose every request opens an event stream on the bus.
struct BusServer {
    explicit BusServer(EventBus::Timing timing = {})
        : bus(std::make_unique<EventBus>(timing)), server([this](const HTTPRequest&) {
              HTTPResponse response;
              response.streamHandler = [this](std::shared_ptr<HTTPStream> stream) { bus->subscribe(stream); };
              return response;
          }) {}

    // Opens a stream and waits until the bus counts it.
    std::unique_ptr<EventStreamClient> connect() {
        size_t before = bus->subscriberCount();
        auto client = std::make_unique<EventStreamClient>();
        EXPECT_TRUE(client->open(server.port(), "/events"));
        EXPECT_TRUE(eventually([&] { return bus->subscriberCount() > before; }));
        return client;
    }

    std::unique_ptr<EventBus> bus;
    TestServer server;
};

EventBus::Timing quick() {
    return {200ms, 50ms, 50ms};
}

} // namespace

TEST(EventBus, PublishesOneFrameToEveryOpenStream) {
    BusServer fixture;
    fixture.bus->send("nobody-listens", Json::object());
    auto first = fixture.connect();
    auto second = fixture.connect();
    ASSERT_EQ(fixture.bus->subscriberCount(), 2u);

    fixture.bus->send("message", Json{{"id", 7}, {"url", "/api/v1/attachments/3"}});
    for (auto* client : {first.get(), second.get()}) {
        auto frame = client->next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->raw, "event: message\ndata: {\"id\":7,\"url\":\"/api/v1/attachments/3\"}\n\n");
    }
}

TEST(EventBus, KeepaliveCommentReachesIdleStreamsEveryPeriod) {
    BusServer fixture(quick());
    auto client = fixture.connect();
    for (int i = 0; i < 2; ++i) {
        auto frame = client->next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->raw, ": keepalive\n\n");
    }
}

TEST(EventBus, DisconnectedStreamIsRemovedWithoutAnyPublish) {
    // No heartbeat within the test: only the closed-stream check can remove it.
    BusServer fixture({1h, 50ms, 50ms});
    auto client = fixture.connect();
    client.reset();
    EXPECT_TRUE(eventually([&] { return fixture.bus->subscriberCount() == 0; }));
}

TEST(EventBus, ConcurrentPublishersNeverInterleaveFrames) {
    BusServer fixture({1h, 1h, 1h});
    auto client = fixture.connect();
    // Well below the unsent-bytes cap in total, so that a slow reader is never cut off.
    constexpr int publishers = 8, perPublisher = 100;
    std::vector<test::JoiningThread> threads;
    for (int p = 0; p < publishers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perPublisher; ++i)
                // Sizes vary so that frames straddle TLS records and socket writes.
                fixture.bus->send(
                    "e" + std::to_string(p),
                    Json{{"p", p}, {"i", i}, {"pad", std::string((i * 97 + p * 31) % 1000, 'x')}});
        });
    std::vector<int> next(publishers, 0);
    for (int n = 0; n < publishers * perPublisher; ++n) {
        auto frame = client->next();
        ASSERT_TRUE(frame) << "after " << n << " frames";
        Json data = Json::parse(frame->data);
        int p = data["p"];
        ASSERT_EQ(frame->event, "e" + std::to_string(p));
        ASSERT_EQ(frame->raw, "event: " + frame->event + "\ndata: " + frame->data + "\n\n");
        // Each publisher's frames arrive in the order it sent them.
        ASSERT_EQ(data["i"], next[p]++);
    }
}

TEST(EventBus, StreamOfAClientThatStopsReadingIsClosedAtTheCap) {
    BusServer fixture({1h, 1h, 1h});
    auto reader = fixture.connect();
    auto stalled = fixture.connect();
    const Json big{{"pad", std::string(64 * 1024, 'x')}};

    // The stalled client reads nothing; the socket buffers fill, then the unsent frames pass 1 MiB.
    size_t published = 0;
    while (fixture.bus->subscriberCount() == 2 && published < 2000) {
        fixture.bus->send("big", big);
        ++published;
        auto frame = reader->next();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->event, "big");
    }
    EXPECT_EQ(fixture.bus->subscriberCount(), 1u) << "after " << published << " frames of 64 KiB";
    // What reached the stalled client's socket is readable; then the connection ends.
    EXPECT_TRUE(stalled->connection().waitForClose());

    // The reading client is unaffected.
    fixture.bus->send("after", Json::object());
    auto frame = reader->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->event, "after");
}

TEST(EventBus, ClientsDisconnectingMidStreamWhilePublishersRun) {
    BusServer fixture({30ms, 20ms, 20ms});
    std::atomic<bool> running{true};
    std::vector<test::JoiningThread> publishers;
    for (int p = 0; p < 3; ++p)
        publishers.emplace_back([&] {
            while (running)
                fixture.bus->send("fill", Json{{"pad", std::string(16 * 1024, 'y')}});
        });
    for (int round = 0; round < 20; ++round) {
        EventStreamClient client;
        ASSERT_TRUE(client.open(fixture.server.port(), "/events"));
        // Leave in the middle of a frame.
        ASSERT_TRUE(client.connection().readUntil("pad"));
    }
    running = false;
    publishers.clear();
    EXPECT_TRUE(eventually([&] { return fixture.bus->subscriberCount() == 0; }));
}

TEST(EventBus, ThousandsOfStreamsOpenedAndDroppedAreAllReleased) {
    BusServer fixture({100ms, 50ms, 50ms});
    constexpr int total = 2000, batch = 100;
    for (int opened = 0; opened < total; opened += batch) {
        std::vector<std::unique_ptr<EventStreamClient>> clients;
        for (int i = 0; i < batch; ++i) {
            // Generous: the machine may be busy with other work.
            clients.push_back(std::make_unique<EventStreamClient>(60s));
            ASSERT_TRUE(clients.back()->open(fixture.server.port(), "/events")) << "stream " << opened + i;
        }
        fixture.bus->send("tick", Json{{"round", opened}});
    }
    EXPECT_TRUE(eventually([&] { return fixture.bus->subscriberCount() == 0; }, 60s));
}
