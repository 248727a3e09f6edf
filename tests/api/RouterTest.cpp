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
        router.add("GET", "chats", [](const HTTPRequest&, const Router::Captures&) {
            return HTTPResponse::json(JSONObject().set("route", "chats").json());
        });
        router.add("GET", "chats/{guid}/messages", [](const HTTPRequest&, const Router::Captures& c) {
            return HTTPResponse::json(JSONObject().set("guid", c.at("guid")).json());
        });
        router.add("POST", "fail", [](const HTTPRequest&, const Router::Captures&) -> Result<HTTPResponse> {
            return Error::refused("slow down").named("rate_limited").retryingAfter(42);
        });
        router.add("POST", "crash", [](const HTTPRequest&, const Router::Captures&) -> HTTPResponse {
            throw std::runtime_error("disk on fire");
        });
        router.addWithoutToken(
            "POST", "pairing/claim",
            [](const HTTPRequest& r, const Router::Captures&) {
                return HTTPResponse::json(JSONObject().set("claimed", r.body).json());
            },
            64);
        router.add("GET", "attachments/{id}", [](const HTTPRequest&, const Router::Captures& c) {
            return HTTPResponse::json(JSONObject().set("attachment", c.at("id")).json());
        });
        router.add("POST", "attachments/{id}", [](const HTTPRequest&, const Router::Captures&) {
            return HTTPResponse::json(JSONObject().set("changed", true).json());
        });
        router.acceptBrowserCookie("attachments/{id}");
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

// Every path: a body is taken only by an endpoint that takes one from this caller; every other request is
// answered from its head, as it would be without its body.
TEST_F(RouterFixture, BodiesAreTakenOnlyWithTheTokenOrByAnEndpointThatTakesOneWithoutIt) {
    const auto auth = bearer(config.settings().token);
    const std::map<std::string, std::string> cookie = {
        {"cookie",
         "other=1; " + router.browserCookie().issue().substr(0, router.browserCookie().issue().find(';'))}};
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        int answeredAtHead; // 0: the body is taken
        size_t maxBodyBytes = Router::maxMemoryBodyBytes;
    };
    const std::vector<Case> cases = {
        {"landing page", "POST", "/", {}, 200},
        {"web client's files", "POST", "/app/index.html", {}, 404},
        {"outside the API", "PUT", "/robots.txt", {}, 404},
        {"preflight", "OPTIONS", "/api/v1/messages", {}, 204},
        {"preflight with the token", "OPTIONS", "/api/v1/messages", auth, 204},
        {"health", "POST", "/api/v1/health", {}, 200},
        {"no token", "POST", "/api/v1/fail", {}, 401},
        {"no such endpoint, no token", "POST", "/api/v1/nothing", {}, 401},
        {"no such endpoint", "POST", "/api/v1/nothing", auth, 404},
        {"the cookie alone", "POST", "/api/v1/attachments/1", cookie, 401},
        {"the cookie on a GET with a body", "GET", "/api/v1/attachments/1", cookie, 401},
        {"with the token", "POST", "/api/v1/fail", auth, 0},
        {"an endpoint that takes a small body without the token", "POST", "/api/v1/pairing/claim", {}, 0, 64},
    };
    for (const auto& c : cases) {
        auto admission = router.admit(request(c.method, c.path, c.headers));
        if (c.answeredAtHead) {
            ASSERT_TRUE(admission.refusal) << c.name;
            EXPECT_EQ(admission.refusal->status, c.answeredAtHead) << c.name;
        } else {
            EXPECT_FALSE(admission.refusal) << c.name;
            EXPECT_EQ(admission.maxBodyBytes, c.maxBodyBytes) << c.name;
        }
    }
    EXPECT_EQ(router.admit(request("POST", "/api/v1/health")).refusal->body, router.healthResponse().body);
    // The endpoint without a token answers without one, and its caller is no client.
    HTTPRequest claim = request("POST", "/api/v1/pairing/claim");
    claim.body = "123456";
    EXPECT_EQ(router.route(claim).body, R"({"claimed":"123456"})");
    EXPECT_EQ(activity, 0);
}

// The cookie stands in for the token only where a browser loads something without script.
TEST_F(RouterFixture, TheBrowserCookieAuthorizesOnlyTheGETsThatAcceptItAndOnlyForTheCurrentToken) {
    const BrowserCookie& browser = router.browserCookie();
    const std::string issued = browser.issue();
    EXPECT_NE(issued.find("; Path=/api/v1/; Secure; HttpOnly; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(issued.find(config.settings().token), std::string::npos); // the cookie is not the token
    EXPECT_EQ(issued.rfind(browser.name() + "=", 0), 0u);
    const std::string pair = issued.substr(0, issued.find(';'));
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string cookie;
        int status;
    };
    const std::vector<Case> cases = {
        {"a GET that accepts it", "GET", "/api/v1/attachments/7", "a=b; " + pair + "; c=d", 200},
        {"a GET that does not", "GET", "/api/v1/chats", pair, 401},
        {"a request that changes something", "POST", "/api/v1/attachments/7", pair, 401},
        {"another value", "GET", "/api/v1/attachments/7", pair + "x", 401},
        {"another agent's name", "GET", "/api/v1/attachments/7", "x" + pair, 401},
    };
    for (const auto& c : cases)
        EXPECT_EQ(router.route(request(c.method, c.path, {{"cookie", c.cookie}})).status, c.status) << c.name;
    // A new token ends the cookie given for the old one.
    ASSERT_TRUE(config.mutate([](Config::Settings& s) { s.token = "a-new-token"; }));
    EXPECT_EQ(router.route(request("GET", "/api/v1/attachments/7", {{"cookie", pair}})).status, 401);
    EXPECT_NE(browser.issue(), issued);
    EXPECT_NE(browser.revoke().find("Max-Age=0"), std::string::npos);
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
