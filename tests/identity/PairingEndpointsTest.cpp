/*
 * Exchanges a pairing code for the token over real TLS connections. Each test builds a
 * PairingServer, shows a code directly on its PairingCode, then enters it through HTTP and checks
 * the status and the error name. Requests share no connection, so what carries over from one to
 * the next is the state of the code and the config.
 */
#include "identity/PairingEndpoints.h"

#include "TLSTestClient.h"
#include "TempDirectory.h"
#include "TestServer.h"
#include "base/JSONCoding.h"
#include "identity/PairingCode.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The router with the pairing endpoints behind the real server, as the service puts them.
struct PairingServer {
    PairingServer() {
        addPairingEndpoints(router, code, config, *TestIdentity::shared().identity);
        // An ordinary route beside the pairing ones, for the last test to be refused at.
        router.add("GET", "chats", [](const HTTPRequest&, const Router::Captures&) {
            return HTTPResponse::json(Json::array());
        });
        server = std::make_unique<TestServer>(
            [this](const HTTPRequest& r) { return router.route(r); }, true, 1 << 20, HTTPServer::Timeouts{},
            [this](HTTPServer& s) {
                // The router serves the server twice: admit judges a request's head and route
                // answers the request. Both lambdas capture this, so they hold only while the
                // fixture stays where it was built.
                s.setAdmission([this](const HTTPRequest& head) { return router.admit(head); });
            });
    }
    // One request on a connection of its own, without the token.
    ClientResponse send(const std::string& method, const std::string& path, const std::string& body = {},
                        const std::string& headers = {}) {
        TLSTestClient client;
        EXPECT_TRUE(client.connect(server->port()));
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers;
        // A POST states its length even when the body is empty; a GET does so only when it is
        // given a body.
        if (!body.empty() || method == "POST")
            request +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        EXPECT_TRUE(client.send(request + "\r\n" + body));
        auto response = client.readResponse();
        EXPECT_TRUE(response) << method << " " << path;
        // No answer is recorded as a failure above and becomes an empty response, so the caller's
        // own checks still run.
        return response.value_or(ClientResponse{});
    }
    ClientResponse enter(const std::string& typed) {
        return send("POST", "/api/v1/pairing/code",
                    JSONCoding::encode(JSONObject().set("code", typed).json()));
    }

    // The order matters: config needs dir, and router needs config. The server comes last, so it
    // is destroyed first, while what its handlers use still exists.
    TempDirectory dir;
    Config config{dir.path()};
    Router router{config};
    PairingCode code;
    std::unique_ptr<TestServer> server;
};

std::string errorOf(const ClientResponse& response) {
    return JSONCoding::decode(response.body).value("error", "");
}

} // namespace

TEST(PairingEndpoints, TheCodeTheMacShowsAnswersTheTokenOnce) {
    PairingServer s;
    // No code has been shown yet, so even six digits get no_pairing_code and not wrong_code.
    EXPECT_EQ(errorOf(s.enter("123456")), "no_pairing_code");
    const std::string shown = s.code.show();
    // Grouped as the Mac shows it; the answer carries what the pairing string would.
    auto paired = s.enter(shown.substr(0, 3) + " " + shown.substr(3));
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(JSONCoding::decode(paired.body)["token"], s.config.settings().token);
    auto again = s.enter(shown);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(errorOf(again), "no_pairing_code");
}

TEST(PairingEndpoints, WrongCodesAreCountedAndTextsThatAreNoCodeAreNot) {
    PairingServer s;
    const std::string shown = s.code.show();
    // Takes another value in the one case where the random code is itself "000000", so this one is
    // never right by chance.
    const std::string wrong = shown == "000000" ? "000001" : "000000";
    // Too short, with a letter, too long: each is refused as malformed and costs no try. The first
    // well-formed wrong code below still leaves 4 of the 5 tries.
    for (const char* notACode : {"12345", "12a456", "1234567"}) {
        auto refused = s.enter(notACode);
        EXPECT_EQ(refused.status, 400) << notACode;
        EXPECT_EQ(errorOf(refused), "bad_code");
    }
    EXPECT_EQ(s.send("POST", "/api/v1/pairing/code", "{\"code\": 123456}").status, 400);
    auto first = s.enter(wrong);
    EXPECT_EQ(first.status, 403);
    EXPECT_EQ(JSONCoding::decode(first.body)["detail"],
              "That is not the code the Mac shows. 4 more tries before it stops working.");
    // With the first miss these make five, which ends the code: the right one then finds none to
    // match.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(errorOf(s.enter(wrong)), "wrong_code");
    EXPECT_EQ(errorOf(s.enter(shown)), "no_pairing_code");
}

// The two endpoints need no token, take no more than a small body, and open nothing else.
TEST(PairingEndpoints, OnlyThePairingRequestsPassWithoutTheToken) {
    PairingServer s;
    auto page = s.send("GET", "/api/v1/pairing");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(JSONCoding::decode(page.body)["fingerprint"], *TestIdentity::shared().identity->fingerprint());
    // The body is 311 bytes: 300 digits and 11 characters of JSON around them.
    EXPECT_EQ(s.send("POST", "/api/v1/pairing/code", "{\"code\":\"" + std::string(300, '1') + "\"}").status,
              413);
    // The GET accepts no body at all: two bytes are already too many.
    EXPECT_EQ(s.send("GET", "/api/v1/pairing", "{}").status, 413);
    EXPECT_EQ(s.send("GET", "/api/v1/chats").status, 401);
    EXPECT_EQ(s.send("POST", "/api/v1/chats", "{}").status, 401);
}
