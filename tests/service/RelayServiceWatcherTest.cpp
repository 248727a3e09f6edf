#include "DiscardingMainThread.h"
#include "EventStreamClient.h"
#include "TestServer.h"
#include "api/EventBus.h"
#include "service/RelayService.h"
#include "service/ServiceComponents.h"
#include "support/MessagesFixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;

namespace {

struct ServiceWithMessages {
    ServiceWithMessages() {
        EXPECT_TRUE(fx.config().mutate([&](Config::Settings& s) {
            s.port = freePort();
            s.bindAllInterfaces = false;
            s.advertiseBonjour = false;
        }));
        chat = fx.addChat("chat-a");
    }
    ~ServiceWithMessages() { service->stop(); }

    bool startAndListen() {
        using Kind = RelayService::Status::Kind;
        // Another test may take the free port first: then the listener fails, and another port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            service->start();
            eventually([&] { return service->status().kind != Kind::stopped; });
            if (service->status().kind == Kind::running)
                return true;
            EXPECT_TRUE(fx.config().mutate([&](Config::Settings& s) { s.port = freePort(); }));
        }
        return false;
    }
    // The ids of the "message" events up to a marker sent on the service's bus now.
    std::vector<int64_t> messagesUntilMarker() {
        components.events.send("marker", Json::object());
        std::vector<int64_t> ids;
        for (;;) {
            auto frame = client.nextEvent();
            if (!frame || frame->event == "marker")
                return ids;
            if (frame->event == "message")
                ids.push_back(Json::parse(frame->data)["id"].get<int64_t>());
        }
    }
    // Waits for the watcher to publish the message.
    bool arrives(int64_t id) {
        for (;;) {
            auto frame = client.nextEvent();
            if (!frame)
                return false;
            if (frame->event == "message" && Json::parse(frame->data)["id"] == id)
                return true;
        }
    }

    MessagesFixture fx;
    int64_t chat = 0;
    DiscardingMainThread mainThread;
    ServiceComponents components{fx.config(), *TestIdentity::shared().identity, fx.home(), mainThread};
    std::shared_ptr<RelayService> service = components.service;
    EventStreamClient client;
};

} // namespace

TEST(RelayServiceWatcher, EachStartRunsOneWatcherAndStopEndsIt) {
    ServiceWithMessages s;
    ASSERT_TRUE(s.startAndListen());
    ASSERT_TRUE(s.client.open(s.fx.config().settings().port, "/api/v1/events",
                              "Authorization: Bearer " + s.fx.config().settings().token + "\r\n"));
    auto hello = s.client.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->event, "hello");

    int64_t first = s.fx.addText(s.chat, "one", 1700000000);
    EXPECT_TRUE(s.arrives(first));

    // A second start replaces the watcher; every message still comes once.
    ASSERT_TRUE(s.startAndListen());
    // The new watcher takes its position from the newest message when it starts: a message written before
    // that is not news to it, so probe until one comes through.
    bool probed = false;
    for (int attempt = 0; attempt < 3 && !probed; ++attempt)
        probed = s.arrives(s.fx.addText(s.chat, "probe", 1700000001));
    ASSERT_TRUE(probed);
    int64_t second = s.fx.addText(s.chat, "two", 1700000002);
    EXPECT_TRUE(s.arrives(second));
    // A watcher left over from the first start would publish it a second time about now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(s.messagesUntilMarker().empty());

    // Open streams stay subscribed after a stop, but nothing watches the database any more.
    s.service->stop();
    s.fx.addText(s.chat, "three", 1700000003);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(s.messagesUntilMarker().empty());
}

TEST(RelayServiceWatcher, NewWatcherSettingsKeepTheListenerAndItsStreams) {
    ServiceWithMessages s;
    ASSERT_TRUE(s.startAndListen());
    ASSERT_TRUE(s.client.open(s.fx.config().settings().port, "/api/v1/events",
                              "Authorization: Bearer " + s.fx.config().settings().token + "\r\n"));
    ASSERT_TRUE(s.client.next());

    ASSERT_TRUE(s.fx.config().mutate([](Config::Settings& settings) {
        settings.pollIntervalMs = 250;
        settings.useSnapshot = true;
    }));
    s.service->watcherSettingsChanged();
    EXPECT_EQ(s.service->status().kind, RelayService::Status::Kind::running);
    // The stream opened before the change still carries what the watcher finds after it.
    EXPECT_TRUE(s.arrives(s.fx.addText(s.chat, "after the change", 1700000000)));
}

TEST(RelayServiceWatcher, ReadMarksLowerUnreadCountsInConversationLists) {
    ServiceWithMessages s;
    s.fx.writer().batch([&] {
        for (int i = 0; i < 4; ++i)
            s.fx.writer().addMessage({.text = "unread", .date = s.fx.at(1700000000 + i), .chats = {s.chat}});
    });
    ASSERT_TRUE(s.startAndListen());
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return fetch(s.fx.config().settings().port,
                     method + " /api/v1/" + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                         s.fx.config().settings().token +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    auto before = call("GET", "chats");
    ASSERT_TRUE(before);
    EXPECT_EQ(Json::parse(before->body)["items"][0]["unread_count"], 4);
    auto marked = call("POST", "read-marks", R"({"items":[{"chat_guid":"chat-a","read_to_id":2}]})");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->status, 200);
    auto after = call("GET", "chats/chat-a");
    ASSERT_TRUE(after);
    EXPECT_EQ(Json::parse(after->body)["unread_count"], 2);
}
