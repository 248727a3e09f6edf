#include "TLSTestClient.h"
#include "TestServer.h"
#include "http/HTTPStream.h"

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

HTTPResponse echo(const HTTPRequest& request) {
    HTTPResponse response;
    response.headers["Content-Type"] = "text/plain";
    response.body = request.method + " " + request.path + " " + request.body;
    return response;
}

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A server whose every answer opens an event stream, and a client that asked for one.
struct StreamFixture {
    std::promise<std::shared_ptr<HTTPStream>> opened;
    TestServer server{[this](const HTTPRequest&) {
        HTTPResponse response;
        response.streamHandler = [this](std::shared_ptr<HTTPStream> stream) { opened.set_value(stream); };
        return response;
    }};
    TLSTestClient client;
};

} // namespace

TEST(HTTPServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    TestServer server(echo);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(
        client.send(get("/one") + "POST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get("/three")));
    for (const char* expected : {"GET /one ", "POST /two abc", "GET /three "}) {
        auto r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, expected);
        EXPECT_EQ(r->header("Connection"), "keep-alive");
    }
}

TEST(HTTPServer, ADeepPipelineIsAnsweredWhole) {
    TestServer server(echo);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Small enough for the loopback socket buffers to hold every request and every answer at once.
    std::string pipeline;
    for (int i = 0; i < 2000; ++i)
        pipeline += get("/" + std::to_string(i));
    ASSERT_TRUE(client.send(pipeline));
    for (int i = 0; i < 2000; ++i) {
        auto r = client.readResponse();
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->body, "GET /" + std::to_string(i) + " ");
    }
}

TEST(HTTPServer, ARequestSplitIntoSmallPiecesIsHandledOnceComplete) {
    std::atomic<int> handled{0};
    TestServer server([&](const HTTPRequest& r) {
        ++handled;
        return echo(r);
    });
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    std::string request = "POST /split HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    for (char c : request) {
        ASSERT_TRUE(client.send(std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /split 0123456789");
    EXPECT_EQ(handled.load(), 1);
}

TEST(HTTPServer, ConnectionCloseInAnyCaseClosesAfterTheAnswer) {
    TestServer server(echo);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send(get("/bye", "Connection: ClOsE\r\n")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
}

TEST(HTTPServer, OversizedRequestsGetOne413AndTheConnectionCloses) {
    const std::string expectedBody =
        R"({"error":"payload_too_large","detail":"request exceeded 1000 bytes","code":413})";
    std::vector<std::string> requests = {
        // Refused from the declared length alone, before any of the body arrives.
        "POST /big HTTP/1.1\r\nContent-Length: 1001\r\n\r\n",
        // A head that never ends.
        "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a'),
    };
    TestServer server(echo, true, 1000);
    for (const auto& request : requests) {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(request));
        auto r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 413 Payload Too Large");
        EXPECT_EQ(r->body, expectedBody);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(client.waitForClose());
    }
}

TEST(HTTPServer, BlockedHandlersDoNotStallOtherConnections) {
    std::promise<void> fastDone;
    auto fastDoneFuture = fastDone.get_future().share();
    TestServer server([&](const HTTPRequest& r) {
        if (r.path == "/slow")
            fastDoneFuture.wait_for(std::chrono::seconds(20));
        return echo(r);
    });
    // More blocked handlers than the server starts threads with.
    std::vector<std::unique_ptr<TLSTestClient>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<TLSTestClient>());
        ASSERT_TRUE(slow.back()->connect(server.port()));
        ASSERT_TRUE(slow.back()->send(get("/slow")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto fast = fetch(server.port(), get("/fast"));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "GET /fast ");
    fastDone.set_value();
    for (auto& client : slow)
        ASSERT_TRUE(client->readResponse());
}

TEST(HTTPServer, EventStreamsKeepTheConnectionAndFramesArriveWhole) {
    StreamFixture f;
    auto& client = f.client;
    ASSERT_TRUE(client.connect(f.server.port()));
    ASSERT_TRUE(client.send(get("/api/v1/events")));
    auto head = client.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(head->header("Content-Length"), "");
    auto stream = f.opened.get_future().get();
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t)
        publishers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                stream->sendEvent("message", JSONObject().set("publisher", t).set("n", i).json());
        });
    for (auto& p : publishers)
        p.join();
    stream->sendComment("keepalive");
    auto text = client.readUntil(": keepalive\n\n");
    ASSERT_TRUE(text);
    // Every frame is intact: 200 events, each "event:" line followed by its one data line.
    size_t events = 0;
    for (size_t at = text->find("event: message\ndata: {"); at != std::string::npos;
         at = text->find("event: message\ndata: {", at + 1))
        ++events;
    EXPECT_EQ(events, 200u);

    std::atomic<bool> closed{false};
    stream->setOnClose([&] { closed = true; });
    client.close();
    EXPECT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_TRUE(stream->isClosed());
}

TEST(HTTPServer, AStreamWhoseClientHasAlreadyLeftReachesItsHandlerAndCloses) {
    std::promise<std::shared_ptr<HTTPStream>> opened;
    TestServer server(
        [&](const HTTPRequest&) {
            // The client's end of the connection arrives while the request is handled.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            HTTPResponse response;
            response.streamHandler = [&](std::shared_ptr<HTTPStream> stream) { opened.set_value(stream); };
            return response;
        },
        false);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = get("/api/v1/events");
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    shutdown(fd, SHUT_WR);

    auto stream = opened.get_future().get();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(eventually([&] { return stream->isClosed(); }));
    close(fd);
}

TEST(HTTPServer, AStreamWhoseClientStopsReadingIsClosedAtTheCap) {
    StreamFixture f;
    auto& client = f.client;
    ASSERT_TRUE(client.connect(f.server.port()));
    ASSERT_TRUE(client.send(get("/api/v1/events")));
    ASSERT_TRUE(client.readHead());
    auto stream = f.opened.get_future().get();
    std::string payload(16384, 'x');
    // Far more than the socket buffers and the cap together; the client reads nothing.
    for (int i = 0; i < 2000 && !stream->isClosed(); ++i)
        stream->sendEvent("message", Json(payload));
    EXPECT_TRUE(stream->isClosed());
}

TEST(HTTPServer, OnlyTLS12AndLaterIsSpoken) {
    TestServer server(echo);
    struct Case {
        int version;
        bool accepted;
    };
    for (auto c : {Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, true}}) {
        TLSTestClient::Options options;
        options.minVersion = c.version;
        options.maxVersion = c.version;
        TLSTestClient client(options);
        EXPECT_EQ(client.connect(server.port()), c.accepted) << c.version;
    }
}

TEST(HTTPServer, APlainConnectionThatNeverShakesHandsIsClosed) {
    TestServer server(echo);
    TLSTestClient::Options options;
    options.tls = false;
    options.timeout = std::chrono::seconds(15);
    TLSTestClient client(options);
    ASSERT_TRUE(client.connect(server.port()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.waitForClose());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

TEST(HTTPServer, LoopbackOnlyListenerRefusesOtherAddresses) {
    TestServer server(echo);
    TLSTestClient client;
    EXPECT_FALSE(client.connect(server.port(), "127.0.0.2"));
    EXPECT_TRUE(client.connect(server.port(), "127.0.0.1"));
}

TEST(HTTPServer, StartFailuresAreReportedAsTheServiceExpects) {
    HTTPServer zero(1000, echo);
    try {
        zero.start(0, false, std::nullopt);
        FAIL();
    } catch (const HTTPServer::ServerError& e) {
        EXPECT_STREQ(e.what(), "could not start listener: invalid port 0");
    }

    TestServer taken(echo);
    HTTPServer second(1000, echo);
    std::promise<HTTPServer::StateReport> report;
    second.onStateChange = [&](const HTTPServer::StateReport& state) { report.set_value(state); };
    second.start(taken.port(), false, std::nullopt);
    EXPECT_EQ(report.get_future().get(),
              (HTTPServer::StateReport{HTTPServer::StateReport::State::failed, "Address already in use"}));
    second.onStateChange = nullptr;
}
