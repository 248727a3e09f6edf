/*
 * Hands requests straight to the service's route() and checks the answers and the stored settings,
 * with no listener or socket in between. The fixture writes two texts into a Messages database and
 * builds the components over it, so the expected newest id is known. The test for unreadable
 * databases damages the file and rebuilds the components before it asks again.
 */
#include "DiscardingMainThread.h"
#include "MessagesFixture.h"
#include "TestServer.h"
#include "service/ServiceComponents.h"
#include "sponsor/SponsorManager.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Members are destroyed in reverse order, so the components go first, while the main thread and
// the messages they were built from still exist.
struct StatusFixture : ::testing::Test {
    MessagesFixture messages;
    DiscardingMainThread mainThread;
    std::unique_ptr<ServiceComponents> components;

    void SetUp() override {
        int64_t chat = messages.addChat("iMessage;-;+15550001");
        messages.addText(chat, "one", 1'700'000'000);
        messages.addText(chat, "two", 1'700'000'100);
        messages.closeWriter();
        components.reset();
        components = std::make_unique<ServiceComponents>(messages.config(), *TestIdentity::shared().identity,
                                                         messages.home(), mainThread);
    }

    // The request never passes through a parser, so the header goes into the map directly, with
    // its name in lower case. The token is read from the settings at each call.
    HTTPRequest request(std::string method, std::string path, bool authorized = true) {
        HTTPRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        if (authorized)
            r.headers["authorization"] = "Bearer " + messages.config().settings().token;
        return r;
    }
    // EXPECT rather than ASSERT: a wrong status code is reported, and the body is still decoded
    // and returned to the caller.
    Json status(int expectedStatus = 200) {
        HTTPResponse response = components->service->route(request("GET", "/api/v1/status"));
        EXPECT_EQ(response.status, expectedStatus);
        return JSONCoding::decode(response.body);
    }
};

TEST_F(StatusFixture, AReadableDatabaseGivesEveryKeyAndOk) {
    Json body = status();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys.push_back(it.key());
    // Comparing vectors checks the order as well as the names, so a key that is added, dropped or
    // moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "server_id", "hostname", "full_disk_access",
                                              "automation_access", "local_network", "sending_enabled",
                                              "latest_message_id", "connected_clients", "sponsor",
                                              "screening", "send_budget", "search_index"}));
    EXPECT_EQ(body["ok"], true);
    // The index builds in the background: its progress, whichever point it has reached.
    EXPECT_TRUE(body["search_index"]["state"] == "building" || body["search_index"]["state"] == "complete");
    // Less-or-equal holds at any stage of the build: 1 of 2 passes as well as 2 of 2.
    EXPECT_LE(body["search_index"]["indexed"].get<int64_t>(), body["search_index"]["total"].get<int64_t>());
    EXPECT_EQ(body["version"], "1.0.4");
    EXPECT_EQ(body["server_id"], messages.config().settings().serverId);
    EXPECT_FALSE(body["hostname"].get<std::string>().empty());
    EXPECT_EQ(body["full_disk_access"], "granted");
    // No Messages runs here, which the probe cannot answer for yet.
    EXPECT_EQ(body["automation_access"], "notDetermined");
    EXPECT_EQ(body["local_network"], "unknown");
    EXPECT_EQ(body["latest_message_id"], 2);
    EXPECT_EQ(body["connected_clients"], 0);
    EXPECT_EQ(body["sponsor"]["state"], "new");
    EXPECT_TRUE(body["screening"].is_object());
    EXPECT_TRUE(body["send_budget"].is_object());
}

TEST_F(StatusFixture, AnUnreadableDatabaseIsReportedNotFailed) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> damage;
        const char* fullDiskAccess;
    };
    // The two kinds of damage differ in what they say about access: a missing file leaves it
    // undetermined, while a file of 4096 x bytes can be read and so counts as granted, though it
    // is no database. The second case creates the file again at the path that the first one
    // emptied.
    const Case cases[] = {
        {"hidden from the agent", [](const std::string& path) { std::filesystem::remove(path); },
         "notDetermined"},
        {"not a database", [](const std::string& path) { writeWholeFile(path, std::string(4096, 'x')); },
         "granted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage(messages.databasePath());
        // Assigning the new components alone would build them while the old ones still exist; the
        // reset makes the old ones go first.
        components.reset();
        components = std::make_unique<ServiceComponents>(messages.config(), *TestIdentity::shared().identity,
                                                         messages.home(), mainThread);
        // The request itself succeeds with 200; the trouble shows in the body, as ok false, a
        // newest id of 0 and an error text.
        Json body = status(200);
        EXPECT_EQ(body["ok"], false);
        EXPECT_EQ(body["full_disk_access"], c.fullDiskAccess);
        EXPECT_EQ(body["latest_message_id"], 0);
        ASSERT_TRUE(body.contains("database_error"));
        EXPECT_FALSE(body["database_error"].get<std::string>().empty());
        EXPECT_TRUE(body.contains("sponsor") && body.contains("screening") && body.contains("send_budget"));
    }
}

TEST_F(StatusFixture, OnlyAuthorizedRequestsCountAsFirstUse) {
    components->service->route(request("GET", "/api/v1/status", false));
    components->service->route(request("GET", "/api/v1/health", false));
    EXPECT_FALSE(messages.config().settings().firstUsedAt);
    // The path leads nowhere, yet the request counts: what sets the time is the accepted token,
    // not an endpoint that was found.
    components->service->route(request("GET", "/api/v1/nothing-here"));
    auto first = messages.config().settings().firstUsedAt;
    ASSERT_TRUE(first);
    // This status call is authorized too, but it has to report the time stored by the earlier
    // request.
    EXPECT_EQ(status()["sponsor"]["first_used_at"], JSONCoding::formatDate(*first));
}

} // namespace
