/*
 * Tests HTTP/1 parsing and the writing of response heads and event frames, all on strings without
 * a socket. HTTPParser::parse looks at the bytes received so far and gives a parsed request, a
 * failure with its status, or neither while more bytes are needed. HeadScanner and ChunkedDecoder
 * do the same work step by step and are fed in several splits to show that the cuts do not matter.
 * The HTTPWire tests compare heads and frames with exact text, taking out the date, which changes.
 */
#include "http/HTTPParser.h"

#include "http/HTTPWire.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {
// The limit applies to the body: 1024 bytes are allowed and 1025 are not. Heads have limits of
// their own.
constexpr size_t limit = 1024;
// When nothing was parsed the failure is recorded and an empty request returned, so the caller's
// checks go on without reading an empty optional.
HTTPRequest parsed(std::string_view bytes) {
    auto r = HTTPParser::parse(bytes, limit);
    EXPECT_TRUE(r.parsed) << bytes;
    return r.parsed ? r.parsed->request : HTTPRequest{};
}
} // namespace

TEST(HTTPParser, ReadsMethodPathHeadersAndExactlyTheBody) {
    // Covers several rules at once: the method is put in upper case, header names are matched
    // without regard to case, and the later of two equal names wins. NEXT lies beyond the four
    // announced bytes.
    std::string bytes = "post /api/v1/messages?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nX-Name: \t v "
                        "a \r\nx-name: later\r\n"
                        "\r\nbodyNEXT";
    auto r = HTTPParser::parse(bytes, limit);
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.parsed->request.method, "POST");
    EXPECT_EQ(r.parsed->request.path, "/api/v1/messages");
    EXPECT_EQ(r.parsed->request.headers.at("x-name"), "later");
    EXPECT_EQ(r.parsed->request.body, "body");
    // The four bytes of NEXT are not consumed and stay with the caller as the start of the next
    // request.
    EXPECT_EQ(r.parsed->consumed, bytes.size() - 4);
    EXPECT_EQ(*r.parsed->request.header("X-NAME"), "later");
}

TEST(HTTPParser, WaitsForIncompleteRequests) {
    for (std::string_view bytes :
         {"GET / HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabc",
          "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"}) {
        auto r = HTTPParser::parse(bytes, limit);
        // Neither a request nor a failure means "send more". Here the head lacks its blank line,
        // the body has 3 of 5 bytes, or the chunk has 2 of 3.
        EXPECT_FALSE(r.parsed) << bytes;
        EXPECT_FALSE(r.failure) << bytes;
    }
}

TEST(HTTPParser, RefusesHeadsThatCanNeverBeRead) {
    struct Case {
        std::string bytes;
        int status;
        std::string detail;
    };
    // Has a valid request line and a Host, so a case built on it fails for the reason it names and
    // not for a missing Host.
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
    // In the chunk cases, "zz" is no hexadecimal size, a chunk of size 2 followed by "abc" has a
    // "c" where its CRLF should be, and the third has a size line that ends without CR.
    std::vector<Case> cases = {
        {"GET\r\n\r\n", 400, "the request line is not a method and a target"},
        {"garbage\r\n\r\n", 400, "the request line is not a method and a target"},
        {"\x01\x02\x03\r\n\r\n", 400, "the request head holds control bytes"},
        {"GET /api/v1/chats/\xff HTTP/1.1\r\nHost: x\r\n\r\n", 400, "the request head is not valid UTF-8"},
        // Refused before the head is complete: no later byte could make these heads valid.
        {"GET / HTTP/1.1\nHost: x\n\n", 400, "the request head has a line end without CR"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: a\rb", 400, "the request head has a CR without LF"},
        {post + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc", 400,
         "conflicting Content-Length headers"},
        {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "Content-Length and Transfer-Encoding must not both be given"},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
         "Transfer-Encoding \"gzip, chunked\" is not supported"},
        {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "the chunked body is malformed"},
        {post + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400,
         "the chunked body is malformed"},
        {post + "Transfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n", 400, "the chunked body is malformed"},
        // Framing that a proxy in front could read otherwise.
        {post + "Content-Length : 3\r\n\r\nabc", 400, "a header name holds a character other than a token's"},
        {post + "X-A: 1\r\n folded\r\n\r\n", 400, "a header line begins with whitespace"},
        {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400, "a header line begins with whitespace"},
        {post + "X-A: 1\r\n\tfolded\r\n\r\n", 400, "a header line begins with whitespace"},
        {post + "no colon here\r\n\r\n", 400, "a header line has no colon"},
        {post + "Bad Name: 1\r\n\r\n", 400, "a header name holds a character other than a token's"},
        {post + ": empty\r\n\r\n", 400, "a header line has no name"},
        {"GET / HTTP/1.1\r\n\r\n", 400, "the request has no Host header"},
        {post + "Host: y\r\n\r\n", 400, "the request has more than one Host header"},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, "the request line has no HTTP/1 version"},
        {"GET / HTTPS/1.1\r\nHost: x\r\n\r\n", 400, "the request line has no HTTP/1 version"},
        {"GET /\r\nHost: x\r\n\r\n", 400, "the request line is not a method and a target"},
        {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "the request line is not a method and a target"},
        {"GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", 400, "the request line has no HTTP/1 version"},
    };
    // A length that is not plain decimal digits must not let the body run as a second request.
    for (const char* value : {"-5", "abc", "", "+", "+2", "0x10", "1 2"})
        cases.push_back({post + "Content-Length: " + value + "\r\n\r\nab", 400,
                         "Content-Length is not a decimal number"});
    for (const auto& c : cases) {
        auto r = HTTPParser::parse(c.bytes, limit);
        EXPECT_FALSE(r.parsed) << c.bytes;
        // Asserted, not just expected, because the checks that follow read the failure.
        ASSERT_TRUE(r.failure) << c.bytes;
        EXPECT_EQ(r.failure->status, c.status) << c.bytes;
        EXPECT_EQ(r.failure->error, c.status == 501 ? "not_implemented" : "bad_request") << c.bytes;
        EXPECT_EQ(r.failure->detail, c.detail) << c.bytes;
    }
    // The same Content-Length twice is one length.
    EXPECT_EQ(parsed(post + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nab").body, "ab");
    // HTTP/1.0 needs no Host; a later 1.x is read as 1.1.
    EXPECT_EQ(parsed("GET /old HTTP/1.0\r\n\r\n").path, "/old");
    EXPECT_EQ(parsed("GET /new HTTP/1.9\r\nHost: x\r\n\r\n").path, "/new");
}

TEST(HTTPParser, TargetsInAbsoluteFormAreRoutedByTheirPath) {
    // The query is cut off the path here. In the next two cases the scheme may be in capitals, a
    // missing path becomes "/", and a query may follow the host directly.
    EXPECT_EQ(parsed("GET https://mac.local:8443/api/v1/health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n").path,
              "/api/v1/health");
    EXPECT_EQ(parsed("GET HTTP://mac.local HTTP/1.1\r\nHost: x\r\n\r\n").path, "/");
    EXPECT_EQ(parsed("GET http://mac.local?a=b HTTP/1.1\r\nHost: x\r\n\r\n").query.at("a"), "b");
}

TEST(HTTPParser, TransferEncodingInHTTP10ClosesTheConnection) {
    auto r = HTTPParser::parse(
        "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
        limit);
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.parsed->request.body, "a");
    // The body is still decoded, but the keep-alive that the client asked for is not granted.
    EXPECT_FALSE(r.parsed->keepAlive);
}

TEST(HTTPParser, TheScannerAndTheDecoderTakeEachByteOnceInAnySplit) {
    const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Size 10 is hexadecimal for the 16 letters, and ";x=y" is an extension that is skipped. After
    // the last chunk comes a trailer line, which is not part of the data either.
    const std::string body = "3\r\nabc\r\n10;x=y\r\n" + std::string(16, 'q') + "\r\n0\r\nT: 1\r\n\r\nNEXT";
    // The small steps put cuts inside CRLFs, size lines and the data. With 1, a cut falls between
    // any two bytes.
    for (size_t step : {1u, 2u, 3u, 7u}) {
        // The head grows as it arrives; the scanner goes on from where it stopped.
        HTTPParser::HeadScanner scanner;
        std::optional<HTTPParser::Head> found;
        // The scanner is given the whole head so far, not just the new bytes, and the last view is
        // capped at the full length.
        for (size_t end = step; !found; end = std::min(end + step, head.size())) {
            auto result = scanner.scan(std::string_view(head).substr(0, end));
            ASSERT_FALSE(result.failure);
            if (result.head) {
                found = std::move(result.head);
            } else {
                // Stops the test if the whole head has been given without a result; the loop would
                // otherwise repeat the same view for ever.
                ASSERT_LT(end, head.size());
            }
        }
        EXPECT_EQ(found->consumed, head.size());
        EXPECT_TRUE(found->chunked);
        // The body is handed on in pieces as they come, and the decoder stops at its end.
        HTTPParser::ChunkedDecoder decoder(limit);
        std::string decoded;
        size_t used = 0;
        HTTPParser::ChunkedDecoder::Status status = HTTPParser::ChunkedDecoder::Status::more;
        // Unlike the scanner, the decoder gets only the new piece, so it must keep its own state
        // from one call to the next, even in the middle of a size line.
        for (size_t at = 0; at < body.size() && status == HTTPParser::ChunkedDecoder::Status::more;
             at += step) {
            auto piece = std::string_view(body).substr(at, step);
            auto fed = decoder.feed(piece, [&](std::string_view data) { decoded.append(data); });
            used += fed.consumed;
            status = fed.status;
            if (status == HTTPParser::ChunkedDecoder::Status::more) {
                // While it wants more, the decoder must have taken the whole piece. The loop goes
                // on by step and would lose whatever was left over.
                ASSERT_EQ(fed.consumed, piece.size());
            }
        }
        EXPECT_EQ(status, HTTPParser::ChunkedDecoder::Status::done);
        EXPECT_EQ(decoded, "abc" + std::string(16, 'q'));
        // The piece in which the body ends may be used only in part, and the total consumed shows
        // exactly where the next request begins.
        EXPECT_EQ(body.substr(used), "NEXT");
    }
}

TEST(HTTPParser, DecodesChunkedBodiesArrivingInAnyPieces) {
    const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n";
    // 1A is 26 in hexadecimal. The name of the coding is written with a capital in the head, so it
    // must match without regard to case.
    const std::string request =
        head + "5;name=x\r\nhello\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // Parses afresh at every length short of the whole. A prefix must never count as complete or
    // as wrong.
    for (size_t cut = 0; cut < request.size(); ++cut) {
        auto r = HTTPParser::parse(std::string_view(request).substr(0, cut), limit);
        ASSERT_FALSE(r.parsed) << cut;
        ASSERT_FALSE(r.failure) << cut;
        // The head is complete from the cut just behind its blank line, whatever there is of the
        // body.
        EXPECT_EQ(r.headComplete, cut >= head.size()) << cut;
    }
    auto r = HTTPParser::parse(request + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n", limit);
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.parsed->request.body, "hello" + std::string(26, 'z'));
    EXPECT_EQ(r.parsed->consumed, request.size());
    // A last chunk with nothing before it is a valid, empty body.
    EXPECT_EQ(parsed(head + "0\r\n\r\n").body, "");
}

TEST(HTTPParser, KeepAliveFollowsTheVersionAndTheConnectionTokens) {
    struct Case {
        const char* version;
        const char* connection;
        bool keepAlive;
    };
    // A null connection sends no such header: HTTP/1.1 then stays open and HTTP/1.0 closes. A
    // close among the tokens wins over keep-alive, and tokens match without regard to case.
    for (auto c : {Case{"HTTP/1.1", nullptr, true}, Case{"HTTP/1.1", "keep-alive, Close", false},
                   Case{"HTTP/1.1", "Upgrade", true}, Case{"HTTP/1.0", nullptr, false},
                   Case{"HTTP/1.0", "Keep-Alive", true}, Case{"HTTP/1.0", "keep-alive, close", false}}) {
        std::string bytes = std::string("GET / ") + c.version + "\r\nHost: x\r\n" +
                            (c.connection ? std::string("Connection: ") + c.connection + "\r\n" : "") +
                            "\r\n";
        auto r = HTTPParser::parse(bytes, limit);
        ASSERT_TRUE(r.parsed) << bytes;
        EXPECT_EQ(r.parsed->keepAlive, c.keepAlive) << bytes;
    }
}

TEST(HTTPParser, ReportsAHeadThatWaitsFor100Continue) {
    auto r = HTTPParser::parse(
        "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 9\r\n\r\n", limit);
    // No byte of the body has come, yet both flags are set. A server needs them at this point, as
    // the client may hold the body back until it is told to go on.
    EXPECT_TRUE(r.headComplete);
    EXPECT_TRUE(r.expectsContinue);
    EXPECT_FALSE(
        HTTPParser::parse("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n", limit).expectsContinue);
}

TEST(HTTPParser, QueryAndPathDecoding) {
    // The second "a" replaces the first, the empty piece and the one without a name are dropped,
    // and "b" without "=" gets an empty value. That leaves two entries.
    auto r = parsed("GET /a?a=1&a=2&&=x&b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.query.at("a"), "2");
    EXPECT_EQ(r.query.at("b"), "");
    EXPECT_EQ(r.query.size(), 2u);
    EXPECT_EQ(parsed("GET /?q=hello+world%21 HTTP/1.1\r\nHost: x\r\n\r\n").query.at("q"), "hello world!");
    // An escaped plus stays a plus. So "+" has to be turned into a blank before the escapes are
    // decoded, not after.
    EXPECT_EQ(parsed("GET /?k%2B=v HTTP/1.1\r\nHost: x\r\n\r\n").query.at("k+"), "v");
    // An invalid escape keeps the raw value, without the "+" replacement.
    EXPECT_EQ(parsed("GET /?q=a+b%zz HTTP/1.1\r\nHost: x\r\n\r\n").query.at("q"), "a+b%zz");
    // The escaped slash splits like a plain one, because the path is decoded before it is cut into
    // segments.
    EXPECT_EQ(parsed("GET /api/v1/chats%2Fx HTTP/1.1\r\nHost: x\r\n\r\n").segments(),
              (std::vector<std::string>{"api", "v1", "chats", "x"}));
    // A doubled slash and one at the end add no empty segments.
    EXPECT_EQ(parsed("GET /api//v1/ HTTP/1.1\r\nHost: x\r\n\r\n").segments(),
              (std::vector<std::string>{"api", "v1"}));
    EXPECT_EQ(parsed("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n").path, "/bad%zz");
}

TEST(HTTPParser, RefusesAtOnceWhatCanNeverFit) {
    // Gives 0 when the bytes are not refused, which includes a request that is still waiting for
    // its body.
    auto status = [](const std::string& bytes) {
        auto r = HTTPParser::parse(bytes, limit);
        return r.failure ? r.failure->status : 0;
    };
    EXPECT_EQ(status("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n"), 413);
    // Too large for 64 bits, but still plain digits, so it is a 413 for size and not a 400 for
    // form.
    EXPECT_EQ(status("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"), 413);
    // Exactly the limit is accepted, and the parser waits for the body.
    EXPECT_EQ(status("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n"), 0);
    // A chunked body is refused once its declared sizes pass the limit, before the data arrives.
    EXPECT_EQ(status("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n"), 0);
    // 401 in hexadecimal is 1025, one over the limit; 400 above is exactly 1024.
    EXPECT_EQ(status("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n"), 413);
    // The sizes are added up: 200 and 201 in hexadecimal are 512 + 513 = 1025, though each alone
    // would fit.
    EXPECT_EQ(status("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
                     std::string(512, 'a') + "\r\n201\r\n"),
              413);
    // These 24 hexadecimal digits need 96 bits. The size must not wrap round to a small number and
    // pass.
    EXPECT_EQ(
        status(
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFF\r\n"),
        413);
    // The header value alone has as many bytes as a whole head may have, so the head is over the
    // limit with or without its end.
    std::string longHead = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(HTTPParser::maxHeadBytes, 'a');
    EXPECT_EQ(status(longHead), 431);
    EXPECT_EQ(status(longHead + "\r\n\r\n"), 431);
    EXPECT_EQ(HTTPParser::parse(longHead, limit).failure->detail, "request head exceeded 65536 bytes");
    // A request line is refused for its own, smaller limit.
    EXPECT_EQ(status(std::string(HTTPParser::maxRequestLineBytes - 1, 'a')), 0);
    EXPECT_EQ(status(std::string(HTTPParser::maxRequestLineBytes, 'a')), 0);
    EXPECT_EQ(status(std::string(HTTPParser::maxRequestLineBytes + 1, 'a')), 414);
    EXPECT_EQ(status("GET /" + std::string(HTTPParser::maxRequestLineBytes, 'a') + " HTTP/1.1\r\n\r\n"), 414);
}

TEST(HTTPWire, HeadHasTheFixedHeadersInSortedOrder) {
    // The JSON body is "{}", hence the Content-Length of 2 below. The 999 and the other server
    // name set here must both be replaced, while Retry-After is kept.
    HTTPResponse response = HTTPResponse::json(Json::object(), 418);
    response.headers["Content-Length"] = "999";
    response.headers["Server"] = "other";
    response.headers["Retry-After"] = "3";
    std::string head = HTTPWire::head(response, false);
    // The date is the current one; the rest is fixed.
    size_t date = head.find("Date: ");
    ASSERT_NE(date, std::string::npos);
    // The 2 takes in the CRLF, so the whole date line is compared and then cut out before the
    // exact comparison.
    EXPECT_EQ(head.substr(date, head.find("\r\n", date) + 2 - date),
              "Date: " + std::string(HTTPWire::currentDate()) + "\r\n");
    head.erase(date, head.find("\r\n", date) + 2 - date);
    EXPECT_EQ(head, "HTTP/1.1 418 Status\r\n"
                    "Access-Control-Allow-Headers: Authorization, Content-Type, X-Filename, Last-Event-ID, "
                    "If-None-Match, If-Range, Range, Idempotency-Key\r\n"
                    "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
                    "Access-Control-Allow-Origin: *\r\n"
                    "Access-Control-Expose-Headers: Content-Range, Content-Disposition, ETag, Last-Modified, "
                    "Retry-After, Accept-Ranges, Idempotent-Replayed\r\n"
                    "Connection: close\r\n"
                    "Content-Length: 2\r\n"
                    "Content-Type: application/json; charset=utf-8\r\n"
                    "Retry-After: 3\r\n"
                    "Server: Quorvel/1.0\r\n\r\n");
    // The day is padded to two digits. The next date is a leap day in a century year, which exists
    // because 2000 is divisible by 400.
    EXPECT_EQ(HTTPWire::imfDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTPWire::imfDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    HTTPResponse stream;
    // Unlike Content-Length and Server above, an origin set by the response replaces the default
    // "*".
    stream.headers["Access-Control-Allow-Origin"] = "https://pc.example";
    stream.streamHandler = [](std::shared_ptr<HTTPStream>) {};
    head = HTTPWire::head(stream, true);
    // The length of a stream is not known when its head is written, so none may be given.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_NE(head.find("Access-Control-Allow-Origin: https://pc.example\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache, no-transform\r\nConnection: keep-alive\r\nContent-Type: "
                        "text/event-stream; charset=utf-8\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("Server: Quorvel/1.0\r\nX-Accel-Buffering: no\r\n\r\n"), std::string::npos);
    // A HEAD gets the stream's head and then the close.
    EXPECT_NE(HTTPWire::head(stream, false).find("Connection: close\r\n"), std::string::npos);
}

TEST(HTTPWire, ReasonPhrasesAndFrames) {
    EXPECT_EQ(HTTPWire::statusText(413), "Payload Too Large");
    EXPECT_EQ(HTTPWire::statusText(429), "Too Many Requests");
    // Codes without a phrase of their own get the word "Status", as 418 did above.
    EXPECT_EQ(HTTPWire::statusText(302), "Status");
    // The blank line at the end completes the event; without it a client would go on collecting
    // lines.
    EXPECT_EQ(HTTPWire::eventFrame("hello", "{\"a\":1}"), "event: hello\ndata: {\"a\":1}\n\n");
    // A line that starts with a colon is ignored by event stream clients, so it can keep a
    // connection busy without delivering an event.
    EXPECT_EQ(HTTPWire::commentFrame("keepalive"), ": keepalive\n\n");
}

TEST(HTTPWire, A204HasNoLengthAndMessageEventsCarryTheirId) {
    HTTPResponse noContent;
    noContent.status = 204;
    // HTTP allows no Content-Length on a 204, so even one set by the handler has to be left out.
    noContent.headers["Content-Length"] = "0";
    EXPECT_EQ(HTTPWire::head(noContent, true).find("Content-Length"), std::string::npos);
    // The id line appears only when an id is passed, as the frame after this one shows. A client
    // sends the last id back when it reconnects.
    EXPECT_EQ(HTTPWire::eventFrame("message", "{}", 42), "event: message\nid: 42\ndata: {}\n\n");
    EXPECT_EQ(HTTPWire::eventFrame("read", "{}"), "event: read\ndata: {}\n\n");
}
