/*
 * Tests what the server decides between reading a request head and running the handler, and how it
 * ends connections. AdmissionFixture starts a server whose admission callback sees the head first
 * and may refuse it, name a sink for the body or set a limit for bodies kept in memory. The tests
 * then talk to it over real connections and check the answer, what reached the handler or the
 * sink, and whether the connection closes. Others start a plain TestServer for write deadlines,
 * connection limits, handlers that throw and streams. Some use short timeouts, so they depend on
 * real time.
 */
#include "TLSTestClient.h"
#include "TestServer.h"
#include "http/APIError.h"
#include "http/HTTPStream.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// Keeps what it was given, as an upload's file would.
struct RecordingSink : HTTPBodySink {
    void write(std::string_view bytes) override {
        // The server writes from a thread of its own while the test waits for the answer, so both
        // sides take the lock around received.
        std::lock_guard guard(lock);
        received.append(bytes);
        ++writes;
    }
    std::mutex lock;
    std::string received;
    int writes = 0;
};

// A server whose admission refuses heads with "X-Deny", sends "/sink" bodies to a sink, and keeps other
// bodies in memory up to 1,000 bytes; its handler counts what reached it.
struct AdmissionFixture {
    explicit AdmissionFixture(HTTPServer::Timeouts timeouts = {}) {
        server = std::make_unique<TestServer>(
            [this](const HTTPRequest& r) {
                ++handled;
                HTTPResponse response;
                // Echoes what arrived. A body that went to a sink leaves r.body empty, hence the
                // two blanks in the expected "POST /sink  (sink)".
                response.body = r.method + " " + r.path + " " + r.body + (r.bodySink ? " (sink)" : "");
                return response;
            },
            true, 1 << 20, timeouts,
            [this](HTTPServer& s) {
                // Runs on the head alone, before the body is taken in. That is why a refusal can
                // be sent without waiting for the body.
                s.setAdmission([this](const HTTPRequest& head) {
                    HTTPServer::Admission admission;
                    // Stands for paths other than "/sink". There it is set to 0, which does not
                    // limit what the sink takes: uploads of 1,500 bytes pass below.
                    admission.maxBodyBytes = 1000;
                    if (head.header("x-deny"))
                        admission.refusal = HTTPResponse::json(
                            APIError("unauthorized", 401, "missing or invalid token"), 401);
                    else if (head.path == "/sink")
                        admission.sink = sink, admission.maxBodyBytes = 0;
                    return admission;
                });
            });
    }
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::atomic<int> handled{0};
    // Declared last and so destroyed first, while the sink and the counter that its callbacks use
    // still exist.
    std::unique_ptr<TestServer> server;
};

// The headers must each end in CRLF; the CRLF added here is then the blank line that ends the
// head.
std::string post(const std::string& path, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

} // namespace

TEST(HTTPAdmission, ARefusedHeadIsAnsweredAtOnceWithoutContinueAndItsBodyIsNeverKept) {
    AdmissionFixture f;
    for (std::string framing : {"Content-Length: 100000000\r\n", "Transfer-Encoding: chunked\r\n"}) {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(f.server->port()));
        // Only the head goes out. A server that waited for the announced 100 MB, or for chunks,
        // would leave the next read without an answer.
        ASSERT_TRUE(client.send(post("/api", "X-Deny: 1\r\nExpect: 100-continue\r\n" + framing)));
        // The refusal comes before any of the body was sent: no "100 Continue" first.
        auto r = client.readResponse();
        ASSERT_TRUE(r) << framing;
        EXPECT_EQ(r->statusLine, "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(r->header("Connection"), "close");
        // What the client sends meanwhile is dropped until it, too, has closed.
        for (int i = 0; i < 64 && client.send(std::string(65536, 'b')); ++i) {
        }
        // Up to 64 pieces of 64 KiB, 4 MiB in all, have been sent by now, or fewer if a send
        // failed. Ending the write side tells the server that nothing more will come.
        client.shutdownWrite();
        EXPECT_TRUE(client.waitForClose());
    }
    // Neither refused request got as far as the handler.
    EXPECT_EQ(f.handled.load(), 0);
}

TEST(HTTPAdmission, BodiesKeptInMemoryHaveTheirOwnLimitAndOnlySinksTakeMore) {
    AdmissionFixture f;
    struct Case {
        std::string request;
        std::string statusLine;
        std::string body;
    };
    const std::string big(1500, 'x');
    // Chunk sizes are hexadecimal: 5dc is 5 * 256 + 13 * 16 + 12 = 1500.
    std::string chunkedBig = "5dc\r\n" + big + "\r\n0\r\n\r\n";
    // The first case sends no body at all: the announced 1001 bytes are one over the limit, which
    // is enough for the 413. An empty expected body stands for the JSON error checked below.
    for (const auto& c : std::vector<Case>{
             {post("/mem", "Content-Length: 1001\r\n"), "HTTP/1.1 413 Payload Too Large", ""},
             {post("/mem", "Transfer-Encoding: chunked\r\n") + chunkedBig, "HTTP/1.1 413 Payload Too Large",
              ""},
             {post("/mem", "Content-Length: 3\r\n") + "abc", "HTTP/1.1 200 OK", "POST /mem abc"},
             {post("/sink", "Content-Length: 1500\r\n") + big, "HTTP/1.1 200 OK", "POST /sink  (sink)"},
             // A chunked upload goes to its sink like one of known length, without its framing.
             {post("/sink", "Transfer-Encoding: chunked\r\n") + chunkedBig, "HTTP/1.1 200 OK",
              "POST /sink  (sink)"},
         }) {
        {
            // The cases share one sink, so it is emptied before each. The inner block releases the
            // lock before the request is sent; held any longer, it would block the sink's write
            // and with it the answer.
            std::lock_guard guard(f.sink->lock);
            f.sink->received.clear();
        }
        TLSTestClient client;
        ASSERT_TRUE(client.connect(f.server->port()));
        ASSERT_TRUE(client.send(c.request));
        auto r = client.readResponse();
        ASSERT_TRUE(r) << c.request.substr(0, 60);
        EXPECT_EQ(r->statusLine, c.statusLine) << c.request.substr(0, 60);
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body);
        } else {
            EXPECT_EQ(r->body,
                      R"({"error":"payload_too_large","detail":"request exceeded 1000 bytes","code":413})");
        }
        if (c.body.find("(sink)") != std::string::npos) {
            std::lock_guard guard(f.sink->lock);
            // Equal to the plain 1,500 bytes in both sink cases, so no chunk size or CRLF got into
            // the sink.
            EXPECT_EQ(f.sink->received, big);
        }
    }
}

TEST(HTTPAdmission, FramingThatAProxyCouldReadOtherwiseGets400AndTheClose) {
    AdmissionFixture f;
    for (std::string request : {
             "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded: 2\r\n\r\n",
             "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 3\r\n\r\nabc",
             "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n",
             "GET / HTTP/1.1\r\n\r\n",
             "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
             "GET / HTTP/3.0\r\nHost: x\r\n\r\n",
         }) {
        TLSTestClient client;
        ASSERT_TRUE(client.connect(f.server->port()));
        // A complete second request follows at once. It must not be answered: after the 400 the
        // client sees the close.
        ASSERT_TRUE(client.send(request + "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = client.readResponse();
        ASSERT_TRUE(r) << request;
        EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request") << request;
        EXPECT_EQ(client.waitForCloseKind(), TLSTestClient::Close::tls) << request;
    }
    // Smaller rules: the absolute form is served by its path; an over-long request line is 414;
    // Transfer-Encoding in HTTP/1.0 closes after the answer.
    TLSTestClient client;
    // One connection carries the next two requests, so the first answer must leave it open.
    ASSERT_TRUE(client.connect(f.server->port()));
    ASSERT_TRUE(client.send("GET https://mac.local/abs HTTP/1.1\r\nHost: mac.local\r\n\r\n"));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    // The scheme and host are gone from the path. The blank at the end comes before the empty
    // body.
    EXPECT_EQ(r->body, "GET /abs ");
    EXPECT_FALSE(r->header("Date").empty());
    ASSERT_TRUE(
        client.send("POST /old HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "1\r\na\r\n0\r\n\r\n"));
    r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /old a");
    // The client asked for keep-alive, and the Transfer-Encoding in an HTTP/1.0 request overrules
    // it.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
    // This request needs a connection of its own, as the one above has just closed.
    auto longLine =
        fetch(f.server->port(), "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(longLine);
    EXPECT_EQ(longLine->statusLine, "HTTP/1.1 414 URI Too Long");
}

TEST(HTTPAdmission, AnAnswerThePeerDoesNotReadClosesAtTheWriteDeadline) {
    HTTPServer::Timeouts timeouts;
    timeouts.write = 300ms;
    TestServer server(
        [](const HTTPRequest&) {
            HTTPResponse response;
            // More than the socket buffers of both ends hold.
            response.body = std::string(64 << 20, 'z');
            return response;
        },
        true, 1 << 20, timeouts);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Five times the write deadline, during which nothing is read. The buffers fill, the server's
    // write stalls and the deadline passes.
    std::this_thread::sleep_for(1500ms);
    // What the client reads now is what was on its way when the server gave up: less than the answer.
    auto r = client.readResponse();
    EXPECT_FALSE(r);
}

TEST(HTTPAdmission, APeerThatNeverClosesAfterARefusalIsClosedAtTheLingerDeadline) {
    HTTPServer::Timeouts timeouts;
    timeouts.linger = 300ms;
    AdmissionFixture f(timeouts);
    TLSTestClient client;
    ASSERT_TRUE(client.connect(f.server->port()));
    // Ten bytes are announced and none sent, and the client does not close either. Only the linger
    // deadline can end this connection.
    ASSERT_TRUE(client.send(post("/api", "X-Deny: 1\r\nContent-Length: 10\r\n")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The client goes on holding its side open; the server does not wait for ever.
    EXPECT_TRUE(client.waitForClose());
}

TEST(HTTPAdmission, WhenEveryPlaceIsHeldByAServedConnectionNewOnesAreClosedAtAccept) {
    TestServer server([](const HTTPRequest&) { return HTTPResponse{}; }, true, 1 << 20, {},
                      [](HTTPServer& s) { s.setMaxConnections(2); });
    auto served = [&](TLSTestClient& client) {
        return client.connect(server.port()) && client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
               client.readResponse().has_value();
    };
    // Held by pointer so that it can be closed in the middle of the test.
    auto first = std::make_unique<TLSTestClient>();
    TLSTestClient second;
    ASSERT_TRUE(served(*first));
    ASSERT_TRUE(served(second));
    TLSTestClient third;
    // Both places are served, so nobody can be moved out, and connect fails because the server
    // closes before the handshake is done.
    EXPECT_FALSE(third.connect(server.port()));
    // A place that frees is taken again.
    first.reset();
    // The server notices the first client's close only some time later, so new clients try until
    // one is served.
    EXPECT_TRUE(eventually([&] {
        TLSTestClient again;
        return served(again);
    }));
    // The served connection kept its place throughout.
    EXPECT_TRUE(second.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && second.readResponse());
}

TEST(HTTPAdmission, AHandlerOutOfMemoryFailsItsRequestAndClosesOnlyItsConnection) {
    TestServer server([](const HTTPRequest& r) -> HTTPResponse {
        // The exception leaves the handler and must be caught by the server, which answers 500 and
        // closes this connection only. The fetch below needs a new connection and shows that the
        // server is still running.
        if (r.path == "/hungry")
            throw std::bad_alloc();
        return HTTPResponse{};
    });
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("GET /hungry HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
    auto next = fetch(server.port(), "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST(HTTPAdmission, HeadOfAStreamSaysCloseAndCloses) {
    TestServer server([](const HTTPRequest&) {
        HTTPResponse response;
        // Does nothing with the stream. The request is a HEAD, so only the head of the answer
        // matters.
        response.streamHandler = [](std::shared_ptr<HTTPStream>) {};
        return response;
    });
    TLSTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Only the head is read, since an answer to HEAD has no body.
    auto head = client.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(head->header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
}
