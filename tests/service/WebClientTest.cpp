/*
 * Runs the real service over TLS on a loopback port and compares what it serves under /app/ with
 * the files in the source tree. Each test has its own directory, settings and port: SetUp stores
 * the settings, starts the service and waits until it is running, and TearDown stops it. Plain
 * requests go through get(), while fetch() and a raw client serve where the method or a shared
 * connection matters.
 */
#include "QueuedMainThread.h"
#include "TLSTestClient.h"
#include "TestServer.h"
#include "base/Encoding.h"
#include "service/RelayService.h"
#include "service/ServiceComponents.h"
#include "web/WebFiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Binary mode keeps the bytes exact, which the comparisons and the hash need. A file that cannot
// be opened gives an empty string rather than an error.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/web/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The agent itself over TLS on loopback, with the web client wired in as it is in the process.
struct WebClientFixture : ::testing::Test {
    // The order of the members matters: the config needs the directory, and the components need
    // the config and the main thread. Destruction runs the other way round.
    TempDirectory dir;
    Config config{dir.path()};
    QueuedMainThread mainThread;
    ServiceComponents components{config, *TestIdentity::shared().identity, dir.path(), mainThread};
    uint16_t port = 0;

    void SetUp() override {
        // The port has to be in the settings before the service starts. If an assertion fails in
        // here, the test body is skipped, but TearDown still runs.
        ASSERT_TRUE(config.mutate([&](Config::Settings& s) {
            s.port = freePort();
            s.bindAllInterfaces = false;
        }));
        port = config.settings().port;
        components.service->start();
        ASSERT_TRUE(eventually(
            [&] { return components.service->status().kind == RelayService::Status::Kind::running; }));
    }
    void TearDown() override {
        // Draining after the stop also runs what was queued while stopping, at a time when the
        // components still exist.
        components.service->stop();
        mainThread.drain();
    }
    // Extra headers must be whole lines that end in CRLF, because the blank line that closes the
    // head is appended right after them. A failed fetch is recorded and yields a default response,
    // so the caller goes on to its own checks.
    ClientResponse get(const std::string& path, const std::string& headers = "") {
        auto response = fetch(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
        EXPECT_TRUE(response) << path;
        return response.value_or(ClientResponse{});
    }
};

} // namespace

TEST_F(WebClientFixture, ServesEveryFileWithoutTokenWithTypeTagCachingAndPolicy) {
    struct Case {
        std::string path;
        std::string file;
        std::string type;
        std::string cache;
    };
    // The directory and index.html give the same page. Both caching rules make a browser ask again
    // before it reuses its copy, which is when the tag can save the transfer.
    const std::vector<Case> cases = {
        {"/app/", "index.html", "text/html; charset=utf-8", "no-cache"},
        {"/app/index.html", "index.html", "text/html; charset=utf-8", "no-cache"},
        {"/app/app.js", "app.js", "text/javascript; charset=utf-8", "max-age=0, must-revalidate"},
        {"/app/app.css", "app.css", "text/css; charset=utf-8", "max-age=0, must-revalidate"},
        {"/app/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json",
         "max-age=0, must-revalidate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = get(c.path);
        EXPECT_EQ(response.status, 200);
        const std::string bytes = sourceFile(c.file);
        // Without this, a source file that could not be read would compare equal to an empty body.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(response.body, bytes);
        EXPECT_EQ(response.header("Content-Type"), c.type);
        EXPECT_EQ(response.header("Cache-Control"), c.cache);
        // The tag is the SHA-256 of the content in hex, inside double quotes, so it changes with
        // the bytes and not with a restart.
        EXPECT_EQ(response.header("ETag"), "\"" + Encoding::sha256Hex(Encoding::bytesOf(bytes)) + "\"");
        EXPECT_EQ(response.header("Content-Security-Policy"), std::string(WebApp::contentSecurityPolicy));
        EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    }
    // Every module the page loads is embedded: the client works from the agent alone.
    for (const auto& file : embeddedWebFiles())
        EXPECT_EQ(get(std::string("/app/") + file.name).status, 200) << file.name;
}

TEST_F(WebClientFixture, PolicyAllowsOnlyTheAgentAndNoInlineScript) {
    auto policy = get("/app/").header("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    // Plain substring searches: "http" rules out sources of either scheme, and the asterisk rules
    // out wildcards.
    EXPECT_EQ(policy.find("http"), std::string::npos);
    EXPECT_EQ(policy.find('*'), std::string::npos);
    // The page obeys it: no inline script or style, no handler attributes, nothing from elsewhere.
    const std::string page = sourceFile("index.html");
    // Only the bare tag is looked for, so a script element that has attributes, such as src,
    // passes.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("style="), std::string::npos);
    EXPECT_EQ(page.find(" onclick"), std::string::npos);
    for (const auto& file : embeddedWebFiles()) {
        // The length comes from the size field, so the bytes need no terminating zero.
        std::string_view text(reinterpret_cast<const char*>(file.bytes), file.size);
        if (std::string_view(file.name).ends_with(".svg"))
            continue; // its namespace is a name, not a request
        // This is a text search too: an address in a comment or a string of the file fails it just
        // like a real request.
        EXPECT_EQ(text.find("http://"), std::string_view::npos) << file.name;
        EXPECT_EQ(text.find("https://"), std::string_view::npos) << file.name;
        EXPECT_EQ(text.find(".innerHTML"), std::string_view::npos) << file.name;
    }
}

TEST_F(WebClientFixture, AnswersAMatchingTagWith304AndAnyOtherWithTheFile) {
    auto first = get("/app/app.js");
    const std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    struct Case {
        std::string ifNoneMatch;
        int status;
    };
    // The header may list several tags, carry the weak prefix W/ or be an asterisk, and each of
    // these matches. The last case strips the quotes: for a tag "ab" of four characters, substr(1,
    // 2) leaves ab.
    const std::vector<Case> cases = {
        {etag, 304},        {"\"other\", " + etag, 304},
        {"W/" + etag, 304}, {"*", 304},
        {"\"other\"", 200}, {etag.substr(1, etag.size() - 2), 200}, // unquoted is not the tag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifNoneMatch);
        auto response = get("/app/app.js", "If-None-Match: " + c.ifNoneMatch + "\r\n");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("ETag"), etag);
        if (c.status == 304) {
            // The status line up to the end of the reason phrase is exactly 25 characters long.
            EXPECT_EQ(response.head.substr(0, 25), "HTTP/1.1 304 Not Modified");
            EXPECT_TRUE(response.body.empty());
            EXPECT_EQ(response.header("Content-Length"), "");
            EXPECT_EQ(response.header("Cache-Control"), "max-age=0, must-revalidate");
        } else {
            EXPECT_EQ(response.body, first.body);
        }
    }
    // The connection stays usable after a 304: the next answer is read whole.
    TLSTestClient client;
    ASSERT_TRUE(client.connect(port));
    // Both requests leave in one send, so the second is on its way before the first is answered.
    // Stray body bytes after the 304 would be read as the start of the next response.
    ASSERT_TRUE(client.send("GET /app/app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag +
                            "\r\n\r\nGET /app/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto notModified = client.readResponse();
    auto page = client.readResponse();
    ASSERT_TRUE(notModified && page);
    EXPECT_EQ(notModified->status, 304);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, sourceFile("index.html"));
}

TEST_F(WebClientFixture, OutsideTheFilesItIsTheUsual404AndTheAPIStillNeedsTheToken) {
    // The slash matters to relative names: app.js resolves to /app.js from /app, but to
    // /app/app.js from /app/.
    auto bare = get("/app");
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(bare.header("Location"), "/app/");
    // The second path is not folded into /api/v1/status, which would answer 401 without a token.
    // The last one shares the letters of /app but is not below it.
    for (const std::string path : {"/app/missing.js", "/app/../api/v1/status", "/app/sub/app.js", "/appx"}) {
        auto response = get(path);
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8") << path;
    }
    // The path exists for GET, but another method gets the same 404 as an unknown path.
    auto post = fetch(port, "POST /app/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
    EXPECT_EQ(get("/api/v1/status").status, 401);
    // The token is accepted in the query as well as in a header.
    EXPECT_EQ(get("/api/v1/status?token=" + config.settings().token).status, 200);

    auto landing = get("/");
    EXPECT_EQ(landing.status, 200);
    EXPECT_NE(landing.body.find("<a href=\"/app/\">Open your messages</a>"), std::string::npos);
}
