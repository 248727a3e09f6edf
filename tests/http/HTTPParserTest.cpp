#include "http/HTTPParser.h"

#include "http/HTTPWire.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {
constexpr size_t limit = 1024;
HTTPRequest parsed(std::string_view bytes) {
    auto r = HTTPParser::parse(bytes, limit);
    EXPECT_TRUE(r.parsed) << bytes;
    return r.parsed ? r.parsed->request : HTTPRequest{};
}
} // namespace

TEST(HTTPParser, ReadsMethodPathHeadersAndExactlyTheBody) {
    std::string bytes =
        "post /api/v1/messages?x=1 HTTP/1.1\r\nContent-Length: 4\r\n X-Name :  v a \r\nx-name: later\r\n"
        "garbage line\r\n\r\nbodyNEXT";
    auto r = HTTPParser::parse(bytes, limit);
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.parsed->request.method, "POST");
    EXPECT_EQ(r.parsed->request.path, "/api/v1/messages");
    EXPECT_EQ(r.parsed->request.headers.at("x-name"), "later");
    EXPECT_EQ(r.parsed->request.body, "body");
    EXPECT_EQ(r.parsed->consumed, bytes.size() - 4);
    EXPECT_EQ(*r.parsed->request.header("X-NAME"), "later");
}

TEST(HTTPParser, WaitsForIncompleteOrMalformedRequests) {
    for (std::string_view bytes : {"GET / HTTP/1.1\r\n", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc",
                                   "GET\r\n\r\n", "GET /\xff\xfe HTTP/1.1\r\n\r\n"}) {
        auto r = HTTPParser::parse(bytes, limit);
        EXPECT_FALSE(r.parsed) << bytes;
        EXPECT_FALSE(r.tooLarge) << bytes;
    }
}

TEST(HTTPParser, QueryAndPathDecoding) {
    auto r = parsed("GET /a?a=1&a=2&&=x&b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.query.at("a"), "2");
    EXPECT_EQ(r.query.at("b"), "");
    EXPECT_EQ(r.query.size(), 2u);
    EXPECT_EQ(parsed("GET /?q=hello+world%21 HTTP/1.1\r\n\r\n").query.at("q"), "hello world!");
    EXPECT_EQ(parsed("GET /?k%2B=v HTTP/1.1\r\n\r\n").query.at("k+"), "v");
    // An invalid escape keeps the raw value, without the "+" replacement.
    EXPECT_EQ(parsed("GET /?q=a+b%zz HTTP/1.1\r\n\r\n").query.at("q"), "a+b%zz");
    EXPECT_EQ(parsed("GET /api/v1/chats%2Fx HTTP/1.1\r\n\r\n").segments(),
              (std::vector<std::string>{"api", "v1", "chats", "x"}));
    EXPECT_EQ(parsed("GET /api//v1/ HTTP/1.1\r\n\r\n").segments(), (std::vector<std::string>{"api", "v1"}));
    EXPECT_EQ(parsed("GET /bad%zz HTTP/1.1\r\n\r\n").path, "/bad%zz");
}

TEST(HTTPParser, ContentLengthThatIsNotALengthCountsAsZero) {
    for (const char* value : {"-5", "abc", "", "+"})
        EXPECT_EQ(parsed(std::string("GET / HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\n").body, "")
            << value;
    EXPECT_EQ(parsed("GET / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab").body, "ab");
}

TEST(HTTPParser, RefusesAtOnceWhatCanNeverFit) {
    EXPECT_TRUE(HTTPParser::parse("POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", limit).tooLarge);
    EXPECT_TRUE(HTTPParser::parse("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", limit)
                    .tooLarge);
    EXPECT_FALSE(HTTPParser::parse("POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n", limit).tooLarge);
    std::string longHead = "GET / HTTP/1.1\r\nX: " + std::string(HTTPParser::maxHeadBytes, 'a');
    EXPECT_TRUE(HTTPParser::parse(longHead, limit).tooLarge);
    EXPECT_TRUE(HTTPParser::parse(longHead + "\r\n\r\n", limit).tooLarge);
    EXPECT_FALSE(HTTPParser::parse(std::string(HTTPParser::maxHeadBytes, 'a'), limit).tooLarge);
}

TEST(HTTPWire, HeadHasTheFixedHeadersInSortedOrder) {
    HTTPResponse response = HTTPResponse::json(Json::object(), 418);
    response.headers["Content-Length"] = "999";
    response.headers["Server"] = "other";
    response.headers["Retry-After"] = "3";
    EXPECT_EQ(HTTPWire::head(response, false), "HTTP/1.1 418 Status\r\n"
                                               "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
                                               "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
                                               "Access-Control-Allow-Origin: *\r\n"
                                               "Connection: close\r\n"
                                               "Content-Length: 2\r\n"
                                               "Content-Type: application/json; charset=utf-8\r\n"
                                               "Retry-After: 3\r\n"
                                               "Server: Quorvel/1.0\r\n\r\n");
    HTTPResponse stream;
    stream.headers["Access-Control-Allow-Origin"] = "https://pc.example";
    stream.streamHandler = [](std::shared_ptr<HTTPStream>) {};
    std::string head = HTTPWire::head(stream, true);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_NE(head.find("Access-Control-Allow-Origin: https://pc.example\r\n"), std::string::npos);
    EXPECT_NE(
        head.find("Cache-Control: no-cache, no-transform\r\nConnection: keep-alive\r\nContent-Type: "
                  "text/event-stream; charset=utf-8\r\nServer: Quorvel/1.0\r\nX-Accel-Buffering: no\r\n\r\n"),
        std::string::npos);
}

TEST(HTTPWire, ReasonPhrasesAndFrames) {
    EXPECT_EQ(HTTPWire::statusText(413), "Payload Too Large");
    EXPECT_EQ(HTTPWire::statusText(429), "Too Many Requests");
    EXPECT_EQ(HTTPWire::statusText(302), "Status");
    EXPECT_EQ(HTTPWire::eventFrame("hello", "{\"a\":1}"), "event: hello\ndata: {\"a\":1}\n\n");
    EXPECT_EQ(HTTPWire::commentFrame("keepalive"), ": keepalive\n\n");
}
