/*
 * Runs the service in process with a temporary configuration and talks to it over local
 * connections. A test picks a port through config.mutate, calls start, and waits with becomes,
 * since the listener comes up asynchronously. Status is observed both directly and through
 * announcements, which pass through a queued main thread, so drain has to run before the announced
 * list is read. The mapping from listener reports to statuses is checked on its own as a table,
 * and the last tests follow connections and uploads across stops, disconnects and a wrong token.
 */
#include "service/RelayService.h"

#include "QueuedMainThread.h"
#include "TLSTestClient.h"
#include "TestServer.h"
#include "service/ServiceComponents.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Member order matters: the components are built from the configuration, directory and main thread
// above them, and are destroyed before them. Each test gets a new fixture, so the announced list
// starts empty.
struct ServiceFixture : ::testing::Test {
    TempDirectory dir;
    Config config{dir.path()};
    QueuedMainThread mainThread;
    ServiceComponents components{config, *TestIdentity::shared().identity, dir.path(), mainThread};
    std::shared_ptr<RelayService> service = components.service;
    std::vector<std::string> announced;

    void SetUp() override {
        service->setOnStatusChange(
            [this](const RelayService::Status& s) { announced.push_back(s.summary()); });
    }
    // Stopping can itself queue a "Stopped" announcement whose callback writes to this fixture, so
    // the queue is drained after the stop and before the members go away.
    void TearDown() override {
        service->stop();
        mainThread.drain();
    }
    // Compares the kind only, so a running status on another port would also satisfy it; tests
    // that care check the summary as well.
    bool becomes(RelayService::Status::Kind kind) {
        return eventually([&] { return service->status().kind == kind; });
    }
};

} // namespace

TEST_F(ServiceFixture, StartsListensAndStops) {
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) {
        s.port = freePort();
        s.bindAllInterfaces = false;
    }));
    service->start();
    ASSERT_TRUE(becomes(RelayService::Status::Kind::running));
    EXPECT_EQ(service->status().summary(), "Listening on port " + std::to_string(config.settings().port));
    auto health = fetch(config.settings().port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    service->stop();
    // Read without polling: stop must have set the status by the time it returns.
    EXPECT_EQ(service->status().summary(), "Stopped");
    mainThread.drain();
    // The exact list also shows that nothing else is announced between start and stop.
    EXPECT_EQ(announced, (std::vector<std::string>{
                             "Listening on port " + std::to_string(config.settings().port), "Stopped"}));
    EXPECT_FALSE(fetch(config.settings().port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
}

TEST_F(ServiceFixture, TwoStartsLeaveOneListenerAndRestartComesBack) {
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) {
        s.port = freePort();
        s.bindAllInterfaces = false;
    }));
    service->start();
    ASSERT_TRUE(becomes(RelayService::Status::Kind::running));
    service->start();
    ASSERT_TRUE(becomes(RelayService::Status::Kind::running)) << service->status().summary();
    // The status may have stayed "running" from the first start, so an answered request is what
    // proves that a listener is there.
    EXPECT_TRUE(fetch(config.settings().port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));

    auto before = std::chrono::steady_clock::now();
    service->restart();
    // Restart returns with the service already stopped and brings the listener back later, which
    // the lower time bound below confirms.
    EXPECT_EQ(service->status().kind, RelayService::Status::Kind::stopped);
    ASSERT_TRUE(becomes(RelayService::Status::Kind::running));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(290));
    mainThread.drain();
    EXPECT_EQ(announced.back(), "Listening on port " + std::to_string(config.settings().port));
    // Only the last two entries are compared, which leaves open what the second start announced.
    EXPECT_EQ(announced[announced.size() - 2], "Stopped");
}

TEST_F(ServiceFixture, PortZeroAndATakenPortFail) {
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.port = 0; }));
    service->start();
    // Port 0 would let the system choose a port; here it is refused, and the status is already set
    // when start returns.
    EXPECT_EQ(service->status().summary(), "Error: could not start listener: invalid port 0");

    TestServer other([](const HTTPRequest&) { return HTTPResponse{}; });
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) {
        s.port = other.port();
        s.bindAllInterfaces = false;
    }));
    service->start();
    ASSERT_TRUE(becomes(RelayService::Status::Kind::failed));
    EXPECT_EQ(service->status().summary(), "Error: Address already in use");
}

TEST_F(ServiceFixture, StatusChangesAreAnnouncedOnceEachAndInOrder) {
    using Status = RelayService::Status;
    // Four calls give three announcements: the repeated 8787 equals the current status and is
    // dropped, while 8788 differs by its port alone and counts as a change.
    service->setStatus(Status::running(8787));
    service->setStatus(Status::running(8787));
    service->setStatus(Status::running(8788));
    service->setStatus(Status::failed("boom"));
    mainThread.drain();
    EXPECT_EQ(announced,
              (std::vector<std::string>{"Listening on port 8787", "Listening on port 8788", "Error: boom"}));
}

TEST(ListenerStateMapping, Table) {
    using Status = RelayService::Status;
    using State = HTTPServer::StateReport::State;
    struct Case {
        Status current;
        HTTPServer::StateReport report;
        // Empty means the report leaves the status alone. So a listener that stops after failing
        // keeps "boom" visible instead of replacing it with "Stopped".
        std::optional<Status> next;
    };
    for (const auto& c : std::vector<Case>{
             {Status::stopped(), {State::ready, {}}, Status::running(8787)},
             {Status::running(8787),
              {State::failed, "Address already in use"},
              Status::failed("Address already in use")},
             {Status::running(8787), {State::stopped, {}}, Status::stopped()},
             {Status::failed("boom"), {State::stopped, {}}, std::nullopt},
             {Status::stopped(), {State::stopped, {}}, std::nullopt},
         })
        EXPECT_EQ(RelayService::mapListenerState(c.current, c.report, 8787), c.next) << c.report.error;
}

TEST_F(ServiceFixture, ConnectionsAcceptedBeforeAStopKeepBeingAnswered) {
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) {
        s.port = freePort();
        s.bindAllInterfaces = false;
    }));
    service->start();
    ASSERT_TRUE(becomes(RelayService::Status::Kind::running));
    TLSTestClient client;
    ASSERT_TRUE(client.connect(config.settings().port));
    ASSERT_TRUE(client.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading a first answer proves that the connection was accepted before the stop, not just
    // waiting to be. The second request then uses the same connection.
    ASSERT_TRUE(client.readResponse());
    service->stop();
    ASSERT_TRUE(client.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto again = client.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(ServiceFixture, UploadsGoToTheirFileAsTheyArriveAndOnlyWithTheToken) {
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) {
        s.port = freePort();
        s.bindAllInterfaces = false;
    }));
    service->start();
    ASSERT_TRUE(becomes(RelayService::Status::Kind::running));
    const uint16_t port = config.settings().port;
    const std::string folder = config.supportDirectory() + "/uploads";
    // An upload in progress is a ".part" file; a finished one carries its token as its name.
    auto partFiles = [&] {
        std::vector<std::filesystem::path> parts;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".part")
                parts.push_back(entry.path());
        return parts;
    };
    auto head = [&](size_t length, const std::string& token) {
        return "POST /api/v1/uploads?filename=big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    std::string payload(8 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not fit evenly into power-of-two blocks, so
    // a block lost, doubled or swapped would show in the comparison.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 131 % 251);
    const std::string token = config.settings().token;

    TLSTestClient client;
    ASSERT_TRUE(client.connect(port));
    // Announces 8 MiB but sends 1 MiB, so the request cannot complete yet and the file has to be
    // seen growing.
    ASSERT_TRUE(client.send(head(payload.size(), token) + payload.substr(0, 1 << 20)));
    // Before the rest is sent, what came is on disk already (but for what the file still buffers).
    size_t written = 0;
    EXPECT_TRUE(eventually([&] {
        auto parts = partFiles();
        written = parts.size() == 1 ? std::filesystem::file_size(parts[0]) : 0;
        // Allows 64 KiB to be still buffered: 1048576 - 65536 = 983040 bytes must be on disk.
        return written >= (1u << 20) - (64u << 10);
    })) << partFiles().size()
        << " files, " << written << " bytes";
    ASSERT_TRUE(client.send(payload.substr(1 << 20)));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 201) << response->body;
    Json body = Json::parse(response->body);
    EXPECT_EQ(body["bytes"], payload.size());
    EXPECT_EQ(readWholeFile(folder + "/" + body["token"].get<std::string>()), payload);
    EXPECT_TRUE(partFiles().empty());

    // A client that leaves halfway leaves nothing behind.
    {
        TLSTestClient leaving;
        ASSERT_TRUE(leaving.connect(port));
        ASSERT_TRUE(leaving.send(head(payload.size(), token) + payload.substr(0, 1 << 20)));
        // Waits until the part file exists, as otherwise the check after the disconnect could pass
        // before anything was written. The client's connection ends with this scope.
        ASSERT_TRUE(eventually([&] { return partFiles().size() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return partFiles().empty(); }));

    // Without the token nothing reaches the disk.
    TLSTestClient stranger;
    ASSERT_TRUE(stranger.connect(port));
    ASSERT_TRUE(stranger.send(head(1 << 20, "wrong") + payload.substr(0, 1 << 20)));
    auto refused = stranger.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // Counts every entry, whatever its extension: the one left is the finished first upload, so
    // neither the abandoned nor the refused one added a file.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}
