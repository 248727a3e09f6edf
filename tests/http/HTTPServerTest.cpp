/*
 * Runs a real HTTP server on loopback and checks the exact status lines, bodies, headers and kind
 * of close a client sees. A test usually starts a TestServer around a handler, connects a
 * TLSTestClient to its port, sends raw request text and reads the answers in the order the
 * requests went out. The echo handler puts the method, path and decoded body into the answer, so a
 * wrongly framed or misplaced request shows up as a wrong body. Event-stream tests return a
 * streamHandler instead and receive the stream through a promise, then publish on it while the
 * client reads. Assertions that later steps depend on use ASSERT, the rest EXPECT.
 */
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

// Joins method, path and body with single spaces, so a request without a body still leaves a
// trailing space: GET /one gives "GET /one ". The expected strings below contain that space. The
// status is left at its default, which the HEAD test sees as 200 OK.
HTTPResponse echo(const HTTPRequest& request) {
    HTTPResponse response;
    response.headers["Content-Type"] = "text/plain";
    response.body = request.method + " " + request.path + " " + request.body;
    return response;
}

// The extra text must be whole header lines, each ending in CRLF, because the blank line that ends
// the head is appended straight after it.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A server whose every answer opens an event stream, and a client that asked for one.
struct StreamFixture {
    // A promise can be set only once, so one fixture serves one stream request; a second would
    // throw from set_value. It is declared before the server so that it is destroyed after it, and
    // handlers still running during shutdown find it alive.
    std::promise<std::shared_ptr<HTTPStream>> opened;
    // Both lambdas hold this, so the fixture has to stay at one address for as long as the server
    // runs.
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
    // All three requests leave in one send. The middle one has a body with the next request
    // directly behind it, so taking more or fewer than its 3 bytes would spoil the third answer.
    ASSERT_TRUE(client.send(get("/one") + "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                            get("/three")));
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
        // Stops at the first answer that is lost or out of order, where EXPECT could report
        // thousands of mismatches caused by one shift.
        ASSERT_EQ(r->body, "GET /" + std::to_string(i) + " ");
    }
}

TEST(HTTPServer, ARequestSplitIntoSmallPiecesIsHandledOnceComplete) {
    // Atomic because the handler runs on a server thread while the test reads the count on its
    // own.
    std::atomic<int> handled{0};
    TestServer server([&](const HTTPRequest& r) {
        ++handled;
        return echo(r);
    });
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    std::string request = "POST /split HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
    // One byte per send, with a pause, lets the server see the request cut at any point, even
    // between CR and LF or inside the body.
    for (char c : request) {
        ASSERT_TRUE(client.send(std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /split 0123456789");
    // A handler started before the body was complete would echo fewer than ten digits, or be
    // called again when the rest came.
    EXPECT_EQ(handled.load(), 1);
}

TEST(HTTPServer, ConnectionCloseInAnyCaseClosesAfterTheAnswer) {
    TestServer server(echo);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Both the mixed-case value and the missing body matter: the answer must say close in lower
    // case and nothing may be awaited after the head.
    ASSERT_TRUE(client.send(get("/bye", "Connection: ClOsE\r\n")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    // A TLS close, so that a client checking for truncation sees a complete answer.
    EXPECT_EQ(client.waitForCloseKind(), TLSTestClient::Close::tls);
}

TEST(HTTPServer, OversizedRequestsAreRefusedOnceAndTheConnectionCloses) {
    struct Case {
        std::string request;
        std::string statusLine;
        std::string body;
    };
    const std::string bodyLimit =
        R"({"error":"payload_too_large","detail":"request exceeded 1000 bytes","code":413})";
    // The body cases pass the limit of 1000 by a single byte: Content-Length 1001, and the chunk
    // size 3e9, which is hexadecimal for 3*256 + 14*16 + 9 = 1001. The endless head carries 70000
    // bytes in one header, beyond the 65536 allowed.
    std::vector<Case> cases = {
        // Refused from the declared length alone, before any of the body arrives.
        {"POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
         bodyLimit},
        {"POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n",
         "HTTP/1.1 413 Payload Too Large", bodyLimit},
        // A head that never ends is refused for the head's limit, not the body's.
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large",
         R"({"error":"request_header_fields_too_large","detail":"request head exceeded 65536 bytes","code":431})"},
    };
    // The second argument selects TLS, and the third is the body limit in bytes that the 413
    // detail repeats.
    TestServer server(echo, true, 1000);
    for (const auto& c : cases) {
        // Each case needs its own connection, since a refusal ends the one it came on.
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(c.request));
        auto r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, c.statusLine);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(client.waitForClose());
    }
}

TEST(HTTPServer, HeadsThatCannotBeReadAreAnsweredOnceAndCloseWithATLSClose) {
    struct Case {
        std::string request;
        std::string statusLine;
        std::string detail;
    };
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
    // A complete request placed behind a broken one. If the server guessed where the broken body
    // ends and read on, it would run this as a request of its own and raise the handled count.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // Several cases have two possible readings. Lengths 0 and 26 make the bytes that follow either
    // a new request or part of a body. "0 CRLF CRLF" is exactly 5 bytes, so both framings there
    // end at the same place, yet giving both is refused. In the last case a 5-byte chunk takes
    // "abc" and its CRLF, the next CRLF ends the chunk, and "GET /smuggled" then stands where a
    // hexadecimal size belongs.
    std::vector<Case> cases = {
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", "the request line is not a method and a target"},
        {"\x01\x02\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", "the request head holds control bytes"},
        {"GET /api/v1/chats/\xff HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request head is not valid UTF-8"},
        {"GET / HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request",
         "the request head has a line end without CR"},
        {post + "Content-Length: abc\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request",
         "Content-Length is not a decimal number"},
        {post + "Content-Length: 0\r\nContent-Length: 26\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request",
         "conflicting Content-Length headers"},
        {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 Bad Request", "Content-Length and Transfer-Encoding must not both be given"},
        {post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 501 Not Implemented",
         "Transfer-Encoding \"gzip\" is not supported"},
        {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nabc\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request",
         "the chunked body is malformed"},
    };
    std::atomic<int> handled{0};
    TestServer server([&](const HTTPRequest& r) {
        ++handled;
        return echo(r);
    });
    for (const auto& c : cases) {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(c.request));
        auto r = client.readResponse();
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->statusLine, c.statusLine) << c.request;
        EXPECT_EQ(Json::parse(r->body)["detail"], c.detail) << c.request;
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(client.waitForCloseKind(), TLSTestClient::Close::tls) << c.request;
    }
    // Checked once all the cases have closed, so it covers the broken requests and everything sent
    // behind them.
    EXPECT_EQ(handled.load(), 0);
}

TEST(HTTPServer, HeadAnswersAsGetWithoutTheBodyAndTheConnectionGoesOn) {
    TestServer server(echo);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n" + get("/x")));
    // Only the head is read here. A reader that trusted the Content-Length would take the first 7
    // bytes of the following answer as a body.
    auto head = client.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
    // "GET /x " is 7 characters, while "HEAD /x " would be 8, so this also shows that the handler
    // is given the request as a GET.
    EXPECT_EQ(head->header("Content-Length"), "7");
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    // The bytes after the HEAD answer's head are the next answer, not a body.
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "GET /x ");
}

TEST(HTTPServer, ChunkedBodiesAreDecodedAndTheConnectionGoesOn) {
    TestServer server(echo);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Two chunks, 4 bytes "abcd" and 3 bytes "efg", decode to "abcdefg". The chunk extension and
    // the X-Sum trailer must be consumed without reaching the body.
    std::string request = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nX-Sum: 1\r\n\r\n";
    // Seven-byte pieces cut through size lines, data and trailer alike; substr shortens the last
    // piece.
    for (size_t at = 0; at < request.size(); at += 7) {
        ASSERT_TRUE(client.send(request.substr(at, 7)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Any trailer bytes left unread would stand in front of this request and break its request
    // line.
    ASSERT_TRUE(client.send(get("/after")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /up abcdefg");
    r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /after ");
}

TEST(HTTPServer, ExpectContinueIsAnsweredOrRefusedAtOnce) {
    TestServer server(echo, true, 1000);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(
        client.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    // The body is held back until the interim answer has been read, so a server that waited for
    // the body first would leave both sides waiting.
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("abc"));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /e abc");

    // A second connection declares 1001 bytes against the limit of 1000 and sends none of them, so
    // the refusal has to come from the head alone.
    TLSTestClient big;
    ASSERT_TRUE(big.connect(server.port()));
    ASSERT_TRUE(
        big.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n"));
    r = big.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 413 Payload Too Large");
}

TEST(HTTPServer, ConnectionTokensAndHTTP10DecideTheClose) {
    TestServer server(echo);
    // HTTP/1.0 closes unless asked otherwise, and in a list of Connection tokens close wins over
    // keep-alive.
    for (const char* request :
         {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n"}) {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(request));
        auto r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Connection"), "close") << request;
        EXPECT_TRUE(client.waitForClose()) << request;
    }
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // The first request asks an HTTP/1.0 connection to stay open; without that the second, sent in
    // the same write, would get no answer.
    ASSERT_TRUE(client.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n"));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /b ");
}

TEST(HTTPServer, SilentConnectionsTimeOut) {
    using namespace std::chrono_literals;
    // Short limits keep the test quick, and the waits below are chosen around them: pauses of 50
    // ms stay well inside each one, and 200 ms stays inside the 400 ms body gap.
    HTTPServer::Timeouts timeouts{
        .idle = 300ms, .head = 400ms, .body = 400ms, .bodyMinimumBytesPerSecond = 10};
    // The body limit of 128 MiB is far above anything sent here, so only the timeouts can refuse a
    // request.
    TestServer server(echo, true, 134217728, timeouts);

    // Idle, also after an answer: closed without a word.
    for (bool answeredFirst : {false, true}) {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        if (answeredFirst) {
            ASSERT_TRUE(client.send(get("/")));
            ASSERT_TRUE(client.readResponse());
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.waitForCloseKind(), TLSTestClient::Close::tls);
        // The bound is 50 ms under the idle limit, because the server may start its timer slightly
        // before the client reads its clock.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    }

    // A head trickling in is timed from its first byte, however steadily the rest arrives.
    {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        auto start = std::chrono::steady_clock::now();
        // The head has no blank line at its end, so it can never become complete and only the
        // deadline can end it.
        std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
        std::optional<ClientResponse> r;
        // Sent for longer than the deadline; the answer waits for the client while it drops the rest.
        for (size_t i = 0; i < 20 && client.send(head.substr(i, 1)); ++i)
            std::this_thread::sleep_for(50ms);
        // Sending lasts at most 20 * 50 ms = 1 s, past the 400 ms deadline. A timer restarted by
        // each byte would not have expired during that time.
        r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 408 Request Timeout");
        EXPECT_EQ(
            r->body,
            R"({"error":"request_timeout","detail":"the request head was not complete within 400 ms","code":408})");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_TRUE(client.waitForClose());
    }

    // A body may not stop, and must keep the minimum rate: one that keeps it is served, one that stops gets
    // 408, and so does one that trickles under the rate without ever stopping for long.
    {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
        // One byte each 50 ms is 20 bytes per second, twice the minimum. The body takes at least 8
        // * 50 ms = 400 ms in all, so the 400 ms limit applies to a gap and not to the whole body.
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(client.send("x"));
        }
        auto r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "POST /b xxxxxxxx");
        // Reuses the connection just served, then stops after 2 of 8 bytes, so the gap limit ends
        // it.
        ASSERT_TRUE(client.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nxx"));
        r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 408 Request Timeout");
        EXPECT_EQ(Json::parse(r->body)["detail"], "the request body stopped arriving for 400 ms");
        EXPECT_TRUE(client.waitForClose());
    }
    {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
        std::optional<ClientResponse> r;
        // One byte each 200 ms is 5 bytes per second, half the minimum, while each gap stays under
        // 400 ms, so the rate rule has to catch it. At most 40 of the 100 declared bytes are sent,
        // so the body cannot complete; a failed send ends the loop early.
        for (int i = 0; i < 40 && client.send("x"); ++i)
            std::this_thread::sleep_for(200ms);
        r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(Json::parse(r->body)["detail"], "the request body arrived slower than 10 bytes per second");
        EXPECT_TRUE(client.waitForClose());
    }
}

TEST(HTTPServer, EventStreamsAreExemptFromTheIdleTimeout) {
    using namespace std::chrono_literals;
    std::promise<std::shared_ptr<HTTPStream>> opened;
    TestServer server(
        [&](const HTTPRequest&) {
            HTTPResponse response;
            response.streamHandler = [&](std::shared_ptr<HTTPStream> stream) { opened.set_value(stream); };
            return response;
        },
        true, 134217728, HTTPServer::Timeouts{.idle = 100ms, .head = 100ms, .body = 100ms});
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send(get("/events")));
    ASSERT_TRUE(client.readHead());
    // Waits until the server hands the stream over.
    auto stream = opened.get_future().get();
    // Five times each of the 100 ms limits, so a stream still subject to any of them would be
    // closed before the event is sent.
    std::this_thread::sleep_for(500ms);
    // The third argument becomes the id line, between the event and data lines; events sent
    // without it have no such line.
    stream->sendEvent("message", Json::object(), 7);
    EXPECT_EQ(client.readUntil("\n\n"), "event: message\nid: 7\ndata: {}\n\n");
    EXPECT_FALSE(stream->isClosed());
}

TEST(HTTPServer, ARequestFollowedByABareTCPCloseIsStillAnswered) {
    TestServer server(echo);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send(get("/last")));
    // Ends only the client's sending side, so the answer can still come back on the other half.
    client.shutdownWrite();
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /last ");
    EXPECT_EQ(client.waitForCloseKind(), TLSTestClient::Close::tls);
}

TEST(HTTPServer, BlockedHandlersDoNotStallOtherConnections) {
    std::promise<void> fastDone;
    // Shared because several handlers wait for the same result, which a plain future does not
    // allow.
    auto fastDoneFuture = fastDone.get_future().share();
    // The wait has a limit so that a failed assertion before set_value leaves the blocked handlers
    // to finish by themselves instead of hanging the server's shutdown.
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
    // Gives the six slow requests time to reach their handlers, so that the fast one really
    // competes with blocked ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto fast = fetch(server.port(), get("/fast"));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "GET /fast ");
    // Set only after the fast answer has been checked. Earlier, the slow handlers would be
    // released and the test would prove nothing.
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
    // A stream has no length known in advance, so none may be announced.
    EXPECT_EQ(head->header("Content-Length"), "");
    auto stream = f.opened.get_future().get();
    std::vector<std::thread> publishers;
    // Four threads send 50 events each on one stream at the same time, 200 in all, to show that
    // concurrent frames are not mixed. The thread number is captured by copy because the loop
    // variable changes.
    for (int t = 0; t < 4; ++t)
        publishers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                stream->sendEvent("message", JSONObject().set("publisher", t).set("n", i).json());
        });
    for (auto& p : publishers)
        p.join();
    // Sent after all publishers have joined, so it follows the last event and serves as the end
    // mark for the read below.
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
    // Registered before the client closes, so the callback is in place when the connection ends.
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
    // A bare socket gives direct control over the order of write and shutdown; the server was
    // started without TLS to match.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = get("/api/v1/events");
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The end of the client's data goes out right behind the request, while the handler is still
    // in its 100 ms sleep, so the stream opens on a connection whose client has already finished
    // sending.
    shutdown(fd, SHUT_WR);

    // Blocks until the stream handler runs, so a server that dropped the request instead would
    // hang the test here.
    auto stream = opened.get_future().get();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(eventually([&] { return stream->isClosed(); }));
    // Closed only after the check, so the stream's end must come from the half-close and not from
    // this call.
    close(fd);
}

TEST(HTTPServer, AStreamWhoseClientStopsReadingIsClosedAtTheCap) {
    StreamFixture f;
    auto& client = f.client;
    ASSERT_TRUE(client.connect(f.server.port()));
    ASSERT_TRUE(client.send(get("/api/v1/events")));
    ASSERT_TRUE(client.readHead());
    auto stream = f.opened.get_future().get();
    // At 16384 bytes each, 2000 events come to about 31 MiB. The loop stops as soon as the stream
    // closes, which is the expected way out.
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
        // Minimum and maximum are set to the same version, so the handshake cannot settle on
        // another one and its result speaks for that version alone.
        TLSTestClient::Options options;
        options.minVersion = c.version;
        options.maxVersion = c.version;
        TLSTestClient client(options);
        EXPECT_EQ(client.connect(server.port()), c.accepted) << c.version;
    }
}

TEST(HTTPServer, TLS12OffersOnlyForwardSecretAEADSuitesInTheServersOrder) {
    TestServer server(echo);
    // Returns the name of the agreed suite, or an empty string when the handshake fails. The
    // maximum is TLS 1.2 because TLS 1.3 suites are not governed by this cipher list.
    auto connect = [&](const std::string& ciphers) {
        TLSTestClient::Options options;
        options.maxVersion = TLS1_2_VERSION;
        options.ciphers = ciphers;
        auto client = std::make_unique<TLSTestClient>(options);
        return client->connect(server.port()) ? client->cipher() : std::string();
    };
    // Each suite lacks something: the SHA ones use CBC and are not AEAD, and AES256-GCM-SHA384 is
    // AEAD but exchanges keys by RSA, without forward secrecy. With nothing in common the
    // handshake must fail.
    EXPECT_EQ(connect("AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:AES256-GCM-SHA384"), "");
    // The client's first choice is a CBC suite; the server picks its own first AEAD suite.
    std::string chosen =
        connect("ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                "ECDHE-ECDSA-AES128-GCM-SHA256");
    // The AES128-GCM suites come last in the client's list, so getting one shows that the server's
    // order decides. Only part of the name is compared because the RSA or ECDSA half depends on
    // the certificate.
    EXPECT_NE(chosen.find("AES128-GCM"), std::string::npos) << chosen;
}

TEST(HTTPServer, APlainConnectionThatNeverShakesHandsIsClosed) {
    TestServer server(echo);
    TLSTestClient::Options options;
    options.tls = false;
    // The client must be willing to wait longer than the 9 seconds required below, or it would
    // give up before the server closes.
    options.timeout = std::chrono::seconds(15);
    TLSTestClient client(options);
    ASSERT_TRUE(client.connect(server.port()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.waitForClose());
    // The lower bound shows that the connection was closed for its silence after a wait, and not
    // turned away at once.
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
    // An invalid port is known before anything is opened, so it comes back in the result of start.
    auto started = zero.start(0, false, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), Error::Kind::badInput);
    EXPECT_EQ(started.error().description(), "could not start listener: invalid port 0");

    // Stays alive to the end of the test and so keeps its port occupied for the second server.
    TestServer taken(echo);
    HTTPServer second(1000, echo);
    std::promise<HTTPServer::StateReport> report;
    // Set before start, so that the failure cannot be reported before someone listens. The promise
    // takes a single report; another would throw.
    second.onStateChange = [&](const HTTPServer::StateReport& state) { report.set_value(state); };
    EXPECT_TRUE(second.start(taken.port(), false, std::nullopt)) << "a port in use is reported, not returned";
    EXPECT_EQ(report.get_future().get(),
              (HTTPServer::StateReport{HTTPServer::StateReport::State::failed, "Address already in use"}));
    // The promise is declared after the server and so is destroyed before it. Clearing the
    // callback keeps a state change during the server's shutdown from reaching a dead or already
    // fulfilled promise.
    second.onStateChange = nullptr;
}
