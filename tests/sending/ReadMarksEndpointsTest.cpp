/*
 * Exercises the read-mark endpoints over a real local connection: a POST reports marks, a GET
 * lists them, and an event-stream client sees what was announced. A report passes through the
 * router into the store, and the changes the store accepts come back twice, as the response body
 * and as events on the bus. The request handler keeps /events for itself by handing that stream to
 * the bus, and routes every other path. The clock is fixed so that whole response bodies compare
 * as text. The last test wires up the same parts by hand, because its store must sit on a disk
 * that can be filled.
 */
#include "sending/ReadMarksEndpoints.h"

#include "EventStreamClient.h"
#include "FullDisk.h"
#include "TempDirectory.h"
#include "TestServer.h"
#include "api/EventBus.h"
#include "api/Router.h"
#include "http/HTTPStream.h"
#include "platform/Files.h"
#include "settings/Config.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

const Date now = JSONCoding::parseDate("2024-03-05T14:07:09Z").value();

struct Fixture {
    Fixture()
        : config(dir.file("support")), marks(config.supportDirectory()), router(config),
          server([this](const HTTPRequest& request) {
              if (request.path != "/events")
                  return router.route(request);
              HTTPResponse response;
              response.streamHandler = [this](std::shared_ptr<HTTPStream> stream) { bus.subscribe(stream); };
              return response;
          }) {
        // The server member already exists when this body runs, so a request may be made only
        // after the constructor has returned.
        addReadMarksEndpoints(router, marks, bus, [] { return now; });
    }

    // The token is read from the config at each call, and Content-Length is counted from the body,
    // so a GET without one sends 0. The result is empty when no answer came, which is why callers
    // assert it before looking inside.
    std::optional<ClientResponse> call(const std::string& method, const std::string& body = {}) {
        return fetch(server.port(),
                     method + " /api/v1/read-marks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                         config.settings().token + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    }

    // Declaration order matters: config needs a path inside dir, and marks and router need config.
    // The server comes last so that it is destroyed first, while the bus and router its handler
    // uses still exist.
    TempDirectory dir;
    Config config;
    ReadMarks marks;
    EventBus bus;
    Router router;
    TestServer server;
};

} // namespace

TEST(ReadMarksEndpoints, ReportAnswersTheAdvancedMarksAndAnnouncesEachInBatchOrder) {
    Fixture f;
    // Stored directly, not through the endpoint, so that the report below meets a mark for b that
    // is already ahead of it.
    f.marks.record(ReadMarkBatch{{{"b", 50}}, std::nullopt}, now).value();
    EventStreamClient stream;
    ASSERT_TRUE(stream.open(f.server.port(), "/events"));
    // The report must wait until the bus counts this stream as a subscriber, so that its events
    // have a receiver.
    ASSERT_TRUE(eventually([&] { return f.bus.subscriberCount() == 1; }));

    auto response = f.call("POST", R"({"client_id":"pc","items":[{"chat_guid":"c","read_to_id":9},)"
                                   R"({"chat_guid":"b","read_to_id":40},{"chat_guid":"a","read_to_id":3}]})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // The report's 40 for b is behind the stored 50, so b is left out and the count is 2. The rest
    // keep the order of the request, c before a, rather than being sorted.
    EXPECT_EQ(response->body,
              R"({"items":[{"chat_guid":"c","read_to_id":9,"at":"2024-03-05T14:07:09Z","client_id":"pc"},)"
              R"({"chat_guid":"a","read_to_id":3,"at":"2024-03-05T14:07:09Z","client_id":"pc"}],"count":2})");
    for (std::string guid : {"c", "a"}) {
        auto frame = stream.nextEvent();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->event, "read-mark");
        EXPECT_EQ(Json::parse(frame->data)["chat_guid"], guid);
    }

    auto listed = f.call("GET");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    Json list = Json::parse(listed->body);
    // The listing holds the whole store, so b is back beside c and a.
    EXPECT_EQ(list["count"], 3);
    EXPECT_EQ(list["items"].size(), 3u);
}

TEST(ReadMarksEndpoints, UndecodableReportIsTheClientsError) {
    Fixture f;
    struct Case {
        std::string body;
        std::string detail;
    };
    const Case cases[] = {
        {"{", "could not parse JSON body: the data is not valid JSON"},
        {"[]", "could not parse JSON body: expected a JSON object"},
        {R"({"client_id":"pc"})", R"(could not parse JSON body: the key "items" is missing)"},
        {R"({"items":{}})", R"(could not parse JSON body: the value of "items" is not a list)"},
        {R"({"items":[{"chat_guid":"c"}]})", R"(could not parse JSON body: the key "read_to_id" is missing)"},
        {R"({"items":[{"chat_guid":"c","read_to_id":"9"}]})",
         R"(could not parse JSON body: the value of "read_to_id" is not an integer)"},
        {R"({"items":[{"chat_guid":")" + std::string(1025, 'g') + R"(","read_to_id":9}]})",
         R"(could not parse JSON body: the value of "chat_guid" is longer than 1024 bytes)"},
        {R"({"client_id":")" + std::string(1025, 'p') + R"(","items":[{"chat_guid":"c","read_to_id":9}]})",
         R"(could not parse JSON body: the value of "client_id" is longer than 1024 bytes)"},
    };
    for (const auto& c : cases) {
        auto response = f.call("POST", c.body);
        ASSERT_TRUE(response) << c.body;
        EXPECT_EQ(response->status, 400) << c.body;
        Json error = Json::parse(response->body);
        EXPECT_EQ(error["error"], "bad_request") << c.body;
        EXPECT_EQ(error["code"], 400);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the parser may add its own text after the expected words.
        EXPECT_EQ(error["detail"].get<std::string>().rfind(c.detail, 0), 0u) << error["detail"];
    }
    EXPECT_TRUE(f.marks.all().empty());

    // The limit is inclusive: 1024 bytes pass here, while 1025 were refused above.
    auto longest =
        f.call("POST", R"({"items":[{"chat_guid":")" + std::string(1024, 'g') + R"(","read_to_id":9}]})");
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->status, 200);
}

TEST(ReadMarksEndpoints, AMarkThatCannotBeStoredIsRefusedAndNotAnnounced) {
    QUORVEL_ON_FULL_DISK(support);
    Config config(support);
    ReadMarks marks(support);
    // This mark has to reach the disk before it is filled, so that there is an earlier state to
    // fall back to.
    marks.record(ReadMarkBatch{{{"kept", 5}}, std::nullopt}, now).value();
    std::string before = platform::readFile(marks.filePath()).value();
    test::FullDisk::fill();
    EventBus bus;
    Router router(config);
    addReadMarksEndpoints(router, marks, bus, [] { return now; });
    TestServer server([&](const HTTPRequest& request) {
        if (request.path != "/events")
            return router.route(request);
        HTTPResponse response;
        response.streamHandler = [&](std::shared_ptr<HTTPStream> stream) { bus.subscribe(stream); };
        return response;
    });
    EventStreamClient stream;
    ASSERT_TRUE(stream.open(server.port(), "/events"));
    ASSERT_TRUE(eventually([&] { return bus.subscriberCount() == 1; }));

    // Both items would advance the store, one as a new mark and one from 5 to 7, so neither may
    // show up afterwards.
    std::string body =
        R"({"items":[{"chat_guid":"lost","read_to_id":9},{"chat_guid":"kept","read_to_id":7}]})";
    auto response =
        fetch(server.port(), "POST /api/v1/read-marks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                 config.settings().token +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    Json error = Json::parse(response->body);
    EXPECT_EQ(error["error"], "internal_error");
    EXPECT_NE(error["detail"].get<std::string>().find("No space left on device"), std::string::npos)
        << error["detail"];
    // The marker is sent after the refused report. If it is the first frame to arrive, no
    // read-mark event went out before it.
    bus.send("marker", Json::object());
    auto frame = stream.nextEvent();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->event, "marker") << "nothing announced";
    EXPECT_EQ(platform::readFile(marks.filePath()).value(), before);
    auto all = marks.all();
    ASSERT_EQ(all.size(), 1u) << "the store is as on disk";
    EXPECT_EQ(all[0].chatGuid, "kept");
    EXPECT_EQ(all[0].readToId, 5);
}
