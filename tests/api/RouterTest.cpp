/*
 * Checks how the router turns a request into a response: the paths open without a token, the token
 * check, the match by method and path segments, and the JSON form of errors. The fixture registers
 * small endpoints that echo what matched or fail on purpose, and the tests call the router
 * directly, with no server between. The activity counter, raised through a callback, shows which
 * requests counted as a client's. The last test covers the reading of integers from query
 * parameters.
 */
#include "api/Router.h"

#include "TempDirectory.h"
#include "http/APIError.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

struct RouterFixture : ::testing::Test {
    // Declaration order matters: the config is built from the directory's path and the router from
    // the config, whose settings also supply the token and server id the tests expect.
    test::TempDirectory dir;
    Config config{dir.path()};
    Router router{config};
    int activity = 0;

    void SetUp() override {
        router.onClientActivity = [this] { ++activity; };
        // Patterns are written without the /api/v1 prefix that the requests carry.
        router.add("GET", "chats", [](const HTTPRequest&, const Router::Captures&) {
            return HTTPResponse::json(JSONObject().set("route", "chats").json());
        });
        router.add("GET", "chats/{guid}/messages", [](const HTTPRequest&, const Router::Captures& c) {
            return HTTPResponse::json(JSONObject().set("guid", c.at("guid")).json());
        });
        // The return type is spelled out because the body returns an Error, which has to convert
        // to a Result.
        router.add("POST", "fail", [](const HTTPRequest&, const Router::Captures&) -> Result<HTTPResponse> {
            return Error::refused("slow down").named("rate_limited").retryingAfter(42);
        });
        // A body that only throws would be deduced as returning void, hence the explicit type.
        router.add("POST", "crash", [](const HTTPRequest&, const Router::Captures&) -> HTTPResponse {
            throw std::runtime_error("disk on fire");
        });
    }

    // Header names are given in lower case, as bearer does with "authorization".
    HTTPRequest request(std::string method, std::string path, std::map<std::string, std::string> headers = {},
                        std::map<std::string, std::string> query = {}) {
        HTTPRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.headers = std::move(headers);
        r.query = std::move(query);
        return r;
    }
    std::map<std::string, std::string> bearer(const std::string& token) {
        return {{"authorization", "Bearer " + token}};
    }
};

} // namespace

TEST_F(RouterFixture, AnswersThatNeedNoToken) {
    auto options = router.route(request("OPTIONS", "/api/v1/chats"));
    EXPECT_EQ(options.status, 204);
    EXPECT_TRUE(options.body.empty());
    for (const char* method : {"GET", "POST"}) {
        auto health = router.route(request(method, "/api/v1/health"));
        EXPECT_EQ(health.status, 200);
        // The comparison is on the whole text, so the order of the keys is part of what is
        // checked.
        EXPECT_EQ(health.body, R"({"ok":true,"service":"quorvel","version":"1.0.4","server_id":")" +
                                   config.settings().serverId + R"(","requires_auth":true})");
    }
    // Only the exact health path is open. One more segment gives 401 rather than 404, so the token
    // is checked before the route is looked up.
    EXPECT_EQ(router.route(request("GET", "/api/v1/health/x")).status, 401);
    // The landing page answers at the root even for DELETE.
    auto landing = router.route(request("DELETE", "/"));
    EXPECT_EQ(landing.status, 200);
    EXPECT_EQ(landing.headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(
        landing.body,
        "<!doctype html><meta charset=\"utf-8\"><title>Quorvel</title>\n<body "
        "style=\"font:15px -apple-system,system-ui,sans-serif;margin:3rem "
        "auto;max-width:34rem;color:#222\">\n<h1 style=\"font-size:1.3rem\">Welcome to Quorvel</h1>\n"
        "<p style=\"font-size:1.1rem\"><a href=\"/app/\">Open your messages</a> to read and send them "
        "from this browser.</p>\n<p>The first time, it asks for the pairing string: copy it from the "
        "Quorvel menu in the Mac's menu bar, or from Quorvel's Settings.</p>\n<p "
        "style=\"color:#555;font-size:.85rem\">For developers: the API lives under <code>/api/v1</code> "
        "and needs a bearer token.</p>\n</body>");
    // Outside the API prefix a missing token does not matter: the answer is 404, and its detail is
    // the path without the method.
    auto outside = router.route(request("GET", "/robots.txt"));
    EXPECT_EQ(outside.status, 404);
    EXPECT_EQ(outside.body, R"({"error":"not_found","detail":"/robots.txt","code":404})");
    EXPECT_EQ(activity, 0);
}

TEST_F(RouterFixture, TokenCheckTable) {
    const std::string token = config.settings().token;
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        std::map<std::string, std::string> query;
        bool authorized;
    };
    // A bearer token in the header decides alone, so a wrong one fails even beside a right query
    // token. The query token counts when the header is missing or uses another scheme. The
    // scheme's case and leading spaces make no difference.
    std::vector<Case> cases = {
        {"bearer", bearer(token), {}, true},
        {"lower-case scheme", {{"authorization", "bearer " + token}}, {}, true},
        {"leading spaces", {{"authorization", "   Bearer " + token}}, {}, true},
        {"other scheme, token in query", {{"authorization", "Basic xyz"}}, {{"token", token}}, true},
        {"wrong bearer beats right query", bearer("wrong"), {{"token", token}}, false},
        {"query only", {}, {{"token", token}}, true},
        {"wrong query", {}, {{"token", token + "x"}}, false},
        {"scheme without token", {{"authorization", "Bearer"}}, {}, false},
        {"nothing", {}, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(router.isAuthorized(request("GET", "/api/v1/chats", c.headers, c.query)), c.authorized)
            << c.name;
    auto refused = router.route(request("GET", "/api/v1/chats", bearer("wrong")));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"unauthorized","detail":"missing or invalid token","code":401})");
    // A refused request does not count as client activity.
    EXPECT_EQ(activity, 0);
}

TEST_F(RouterFixture, DispatchByMethodAndSegments) {
    auto auth = bearer(config.settings().token);
    EXPECT_EQ(router.route(request("GET", "/api/v1/chats", auth)).body, R"({"route":"chats"})");
    // The capture takes the whole segment as it stands: the semicolons and the plus sign reach the
    // endpoint unchanged.
    EXPECT_EQ(router.route(request("GET", "/api/v1/chats/iMessage;-;+1555/messages", auth)).body,
              R"({"guid":"iMessage;-;+1555"})");
    EXPECT_EQ(activity, 2);
    // A known path with an unregistered method is 404, not 405, and the detail names both method
    // and path.
    auto wrongMethod = router.route(request("DELETE", "/api/v1/chats", auth));
    EXPECT_EQ(wrongMethod.status, 404);
    EXPECT_EQ(wrongMethod.body, R"({"error":"not_found","detail":"DELETE /api/v1/chats","code":404})");
    EXPECT_EQ(router.route(request("GET", "/api/v1", auth)).body,
              R"({"error":"not_found","detail":"GET /api/v1","code":404})");
}

// A failure an endpoint returns and a fault it throws both become the envelope.
TEST_F(RouterFixture, ErrorsBecomeOneEnvelope) {
    auto auth = bearer(config.settings().token);
    auto limited = router.route(request("POST", "/api/v1/fail", auth));
    EXPECT_EQ(limited.status, 429);
    // The delay of 42 given by the endpoint appears twice, in this header and as retry_after in
    // the body.
    EXPECT_EQ(limited.headers["Retry-After"], "42");
    EXPECT_EQ(limited.body, R"({"error":"rate_limited","detail":"slow down","code":429,"retry_after":42})");
    auto crash = router.route(request("POST", "/api/v1/crash", auth));
    EXPECT_EQ(crash.status, 500);
    // The exception's own text becomes the detail, so what an endpoint throws is visible to the
    // client.
    EXPECT_EQ(crash.body, R"({"error":"internal_error","detail":"disk on fire","code":500})");
    EXPECT_EQ(crash.headers.count("Retry-After"), 0u);
}

TEST(IntQuery, AcceptsSignedDecimalsThatFit) {
    struct Case {
        const char* value;
        std::optional<int64_t> expected;
    };
    // The whole text must be a number: one optional sign, then digits. INT64_MAX is accepted,
    // while the value one above it gives nullopt instead of being clamped or wrapped.
    for (auto c : std::vector<Case>{{"42", 42},
                                    {"+7", 7},
                                    {"-7", -7},
                                    {"9223372036854775807", INT64_MAX},
                                    {"-9223372036854775808", INT64_MIN},
                                    {"9223372036854775808", std::nullopt},
                                    {"", std::nullopt},
                                    {"12a", std::nullopt},
                                    {"-", std::nullopt},
                                    {"+", std::nullopt},
                                    {"+-7", std::nullopt},
                                    {" 1", std::nullopt}}) {
        HTTPRequest r;
        r.query["limit"] = c.value;
        EXPECT_EQ(intQuery(r, "limit"), c.expected) << c.value;
    }
    // A missing parameter gives the same nullopt as a malformed one, so callers cannot tell the
    // two apart by the result.
    EXPECT_EQ(intQuery(HTTPRequest{}, "limit"), std::nullopt);
}
