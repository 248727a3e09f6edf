#include "service/ServiceComponents.h"

#include "DiscardingMainThread.h"
#include "TLSTestClient.h"
#include "TestServer.h"
#include "platform/Process.h"
#include "platform/SimulatedMessagesApp.h"
#include "support/MessagesFixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;

// A request still being answered holds the service; the components it uses go regardless, so nothing of
// the service may keep running on them.
TEST(ServiceComponents, GoingAwayStopsTheServiceThatSomeoneStillHolds) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("chat-a");
    ASSERT_TRUE(fx.config().mutate([](Config::Settings& s) {
        s.port = freePort();
        s.bindAllInterfaces = false;
        s.advertiseBonjour = false;
        s.pollIntervalMs = 20;
    }));
    DiscardingMainThread mainThread;

    std::shared_ptr<RelayService> held;
    {
        ServiceComponents components(fx.config(), *TestIdentity::shared().identity, fx.home(), mainThread);
        EXPECT_EQ(components.database.sourcePath(), fx.databasePath());
        held = components.service;
        held->start();
        ASSERT_TRUE(eventually([&] { return held->status().kind == RelayService::Status::Kind::running; }));
    }
    EXPECT_EQ(held->status().kind, RelayService::Status::Kind::stopped);
    EXPECT_FALSE(fetch(fx.config().settings().port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A watcher left running would read the database that has gone; the sanitizer build sees it.
    fx.addText(chat, "after", 1700000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The simulator is an option of the components rather than of the process, and the permission probes ask
// the same Messages that the sends drive.
TEST(ServiceComponents, BuildOneMessagesFromTheSimulatorTheyAreGiven) {
    MessagesFixture fx;
    DiscardingMainThread mainThread;
    {
        ServiceComponents withoutSimulator(fx.config(), *TestIdentity::shared().identity, fx.home(),
                                           mainThread);
        EXPECT_EQ(dynamic_cast<platform::SimulatedMessagesApp*>(withoutSimulator.messages.get()), nullptr);
    }
    ServiceComponents components(fx.config(), *TestIdentity::shared().identity, fx.home(), mainThread,
                                 std::string(QUORVEL_MESSAGES_SIM_PATH));
    auto* simulated = dynamic_cast<platform::SimulatedMessagesApp*>(components.messages.get());
    ASSERT_NE(simulated, nullptr);
    EXPECT_EQ(simulated->executable(), QUORVEL_MESSAGES_SIM_PATH);

    platform::ProcessOptions options;
    options.environment = {{"HOME", fx.home()}};
    for (auto [key, value] : {std::pair{"running", "true"}, std::pair{"automation", "denied"}}) {
        auto set = platform::runProcess(QUORVEL_MESSAGES_SIM_PATH, {"set", key, value}, options);
        ASSERT_TRUE(set && set->succeeded());
    }
    EXPECT_EQ(components.permissions.automationProbe(false), platform::MessagesApp::Automation::denied);
}
