#pragma once

#include "api/BrowserCookie.h"
#include "base/Result.h"
#include "http/APIError.h"
#include "http/HTTPRequest.h"
#include "http/HTTPResponse.h"
#include "http/HTTPServer.h"
#include "settings/Config.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A decimal integer with an optional sign that fits 64 bits; anything else counts as absent.
std::optional<int64_t> intQuery(const HTTPRequest& request, std::string_view name);

// The API's table of contents: preflights, the two answers that need no token, the token check, and
// dispatch by method and path segments under /api/v1. Each subsystem adds its own endpoints.
class Router {
public:
    // Values of the {name} segments of the matched pattern.
    using Captures = std::map<std::string, std::string>;
    // An endpoint's failure becomes the envelope through APIError::from.
    using Endpoint = std::function<Result<HTTPResponse>(const HTTPRequest&, const Captures&)>;

    explicit Router(Config& config);

    // `pattern` is the path under /api/v1, such as "chats/{guid}/messages". Patterns are tried in the
    // order they were added; a {name} segment matches any one segment. The endpoint needs the token.
    void add(std::string method, std::string_view pattern, Endpoint endpoint);

    // An endpoint anyone may call without the token (a browser pairing with a short code, say). Its body is
    // kept in memory and may be at most `maxBodyBytes`: a larger one is refused at its head. No client
    // activity is noted for it.
    static constexpr size_t smallBodyBytes = 4096;
    void addWithoutToken(std::string method, std::string_view pattern, Endpoint endpoint,
                         size_t maxBodyBytes = smallBodyBytes);

    // GET of `pattern` is also authorized by the browser's cookie: only for what a browser loads without
    // script (a picture, a file, the event stream), never for a request that changes anything. A body is
    // never taken on the cookie alone.
    void acceptBrowserCookie(std::string_view pattern);
    const BrowserCookie& browserCookie() const { return m_cookie; }

    // The answers of an endpoint added before carry files that someone else wrote (a sender's attachment):
    // each is confined (http/UntrustedContent), so that nothing in it runs in the agent's origin.
    void confineAnswers(const std::string& method, std::string_view pattern);

    // Where the body of an authorized request to `pattern` goes as it arrives, instead of memory. Only
    // these endpoints take bodies up to the server's limit; the factory may return null to keep the body
    // in memory, under the limit of bodies decoded in memory.
    using BodySinkFactory = std::function<std::shared_ptr<HTTPBodySink>(const HTTPRequest& head)>;
    void addBodySink(std::string method, std::string_view pattern, BodySinkFactory factory);

    // Bodies read into memory (JSON, mostly) are at most this large.
    static constexpr size_t maxMemoryBodyBytes = 1 << 20;
    // For the server, from a head whose request has a body: where its body goes and how large it may be,
    // when an endpoint takes it from this caller (with the token, or one added without a token); otherwise
    // the answer the request gets at once from its head (401 without the token, 404, and the answers that
    // take no body: preflights, the health check, the landing page, the web client's files), its body never
    // kept.
    HTTPServer::Admission admit(const HTTPRequest& head) const;

    // Never fails: every outcome is a response.
    HTTPResponse route(const HTTPRequest& request) const;
    // The token, in the bearer header or the query.
    bool isAuthorized(const HTTPRequest& request) const;
    // `segments` are the path segments after "api" and "v1".
    Result<HTTPResponse> dispatch(const HTTPRequest& request, const std::vector<std::string>& segments) const;

    HTTPResponse healthResponse() const;
    static HTTPResponse landingPage();

    // Answers for paths outside /api/v1 other than "/" that need no token, such as the web client's files;
    // absent sends the request on to the 404.
    using Pages = std::function<std::optional<HTTPResponse>(const HTTPRequest&)>;
    Pages pages;

    // Called once per authorized API request, before dispatch.
    std::function<void()> onClientActivity;

private:
    struct Route {
        std::string method;
        std::vector<std::string> pattern;
        Endpoint endpoint;
        // Present for an endpoint that anyone may call: the largest body it takes.
        std::optional<size_t> bodyBytesWithoutToken;
        bool confined = false;
    };
    // The endpoint for the method and segments (under /api/v1), with the captures; null when none matches.
    const Route* find(const std::string& method, const std::vector<std::string>& segments,
                      Captures* captures) const;
    bool cookieAuthorizes(const HTTPRequest& request, const std::vector<std::string>& segments) const;
    Config& m_config;
    BrowserCookie m_cookie;
    std::vector<std::vector<std::string>> m_cookiePatterns;
    mutable std::once_flag m_healthOnce;
    mutable HTTPResponse m_health;
    std::vector<Route> m_routes;
    struct SinkRoute {
        std::string method;
        std::vector<std::string> pattern;
        BodySinkFactory factory;
    };
    std::vector<SinkRoute> m_sinkRoutes;
};

} // namespace quorvel
