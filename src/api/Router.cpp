#include "api/Router.h"

#include "base/Log.h"
#include "base/Text.h"
#include "http/UntrustedContent.h"

#include <algorithm>
#include <new>

namespace quorvel {

namespace {
constexpr std::string_view landingHTML =
    "<!doctype html><meta charset=\"utf-8\"><title>Quorvel</title>\n"
    "<body style=\"font:15px -apple-system,system-ui,sans-serif;margin:3rem "
    "auto;max-width:34rem;color:#222\">\n"
    "<h1 style=\"font-size:1.3rem\">Welcome to Quorvel</h1>\n"
    "<p style=\"font-size:1.1rem\"><a href=\"/app/\">Open your messages</a> to read and send them from "
    "this browser.</p>\n"
    "<p>The first time, it asks for the pairing string: copy it from the Quorvel menu in the Mac's menu "
    "bar, or from Quorvel's Settings.</p>\n"
    "<p style=\"color:#555;font-size:.85rem\">For developers: the API lives under <code>/api/v1</code> and "
    "needs a bearer token.</p>\n"
    "</body>";

bool matchesPattern(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
                    Router::Captures* captures) {
    if (pattern.size() != segments.size())
        return false;
    Router::Captures found;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& part = pattern[i];
        if (part.size() > 2 && part.front() == '{' && part.back() == '}')
            found[part.substr(1, part.size() - 2)] = segments[i];
        else if (part != segments[i])
            return false;
    }
    if (captures)
        *captures = std::move(found);
    return true;
}

HTTPResponse unauthorized() {
    return errorResponse(APIError("unauthorized", 401, "missing or invalid token"));
}

bool isHealth(const std::vector<std::string>& segments) {
    return segments.size() == 1 && segments[0] == "health";
}

} // namespace

std::optional<int64_t> intQuery(const HTTPRequest& request, std::string_view name) {
    auto value = request.queryValue(name);
    if (!value)
        return std::nullopt;
    return Text::parseSignedInt64(*value);
}

Router::Router(Config& config) : m_config(config), m_cookie(config) {}

void Router::add(std::string method, std::string_view pattern, Endpoint endpoint) {
    m_routes.push_back(Route{std::move(method), pathSegments(pattern), std::move(endpoint), std::nullopt});
}

void Router::addWithoutToken(std::string method, std::string_view pattern, Endpoint endpoint,
                             size_t maxBodyBytes) {
    // The server reads a cap of 0 as its own limit: an endpoint that wants no body still gets a byte.
    m_routes.push_back(Route{std::move(method), pathSegments(pattern), std::move(endpoint),
                             std::max<size_t>(maxBodyBytes, 1)});
}

void Router::confineAnswers(const std::string& method, std::string_view pattern) {
    const auto segments = pathSegments(pattern);
    for (auto& route : m_routes)
        if (route.method == method && route.pattern == segments)
            route.confined = true;
}

void Router::acceptBrowserCookie(std::string_view pattern) {
    m_cookiePatterns.push_back(pathSegments(pattern));
}

bool Router::cookieAuthorizes(const HTTPRequest& request, const std::vector<std::string>& segments) const {
    if (request.method != "GET")
        return false;
    for (const auto& pattern : m_cookiePatterns)
        if (matchesPattern(pattern, segments, nullptr))
            return m_cookie.presentedBy(request);
    return false;
}

HTTPResponse Router::healthResponse() const {
    // The server identity never changes once stored, and the health check is the most frequent request.
    std::call_once(m_healthOnce, [this] {
        Json health = JSONObject()
                          .set("ok", true)
                          .set("service", "quorvel")
                          .set("version", QUORVEL_VERSION)
                          .set("serverId", m_config.settings().serverId)
                          .set("requiresAuth", true)
                          .json();
        m_health = HTTPResponse::json(health);
    });
    return m_health;
}

HTTPResponse Router::landingPage() {
    HTTPResponse response;
    response.headers["Content-Type"] = "text/html; charset=utf-8";
    response.body = std::string(landingHTML);
    return response;
}

// A bearer header with a token settles the answer, even when that token is wrong. The query
// parameter counts only when the header is missing, names another scheme or has nothing after it.
// The scheme is compared without regard to case, so "bearer abc" and "Bearer abc" both yield the
// token "abc".
bool Router::isAuthorized(const HTTPRequest& request) const {
    if (auto header = request.header("authorization")) {
        std::string_view text = *header;
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        size_t space = text.find(' ');
        if (space != std::string_view::npos) {
            std::string_view token = text.substr(space + 1);
            if (!token.empty() && Text::asciiLowercased(text.substr(0, space)) == "bearer")
                return m_config.tokenMatches(token);
        }
    }
    if (auto token = request.queryValue("token"))
        return m_config.tokenMatches(*token);
    return false;
}

void Router::addBodySink(std::string method, std::string_view pattern, BodySinkFactory factory) {
    m_sinkRoutes.push_back(SinkRoute{std::move(method), pathSegments(pattern), std::move(factory)});
}

HTTPServer::Admission Router::admit(const HTTPRequest& head) const {
    HTTPServer::Admission admission;
    admission.maxBodyBytes = maxMemoryBodyBytes;
    auto segments = head.segments();
    if (head.method != "OPTIONS" && segments.size() >= 2 && segments[0] == "api" && segments[1] == "v1") {
        segments.erase(segments.begin(), segments.begin() + 2);
        if (!isHealth(segments)) {
            const Route* route = find(head.method, segments, nullptr);
            if (route && route->bodyBytesWithoutToken) {
                admission.maxBodyBytes = *route->bodyBytesWithoutToken;
                return admission;
            }
            // Nothing of a client without the token is buffered or reaches the disk.
            if (!isAuthorized(head)) {
                admission.refusal = unauthorized();
                return admission;
            }
            if (!route) {
                admission.refusal = errorResponse(APIError::notFound(head.method + " " + head.path));
                return admission;
            }
            for (const auto& sinkRoute : m_sinkRoutes)
                if (sinkRoute.method == head.method && sinkRoute.pattern == segments) {
                    admission.sink = sinkRoute.factory(head);
                    if (admission.sink)
                        admission.maxBodyBytes = 0;
                    break;
                }
            return admission;
        }
    }
    // Preflights, the health check, the landing page and the web client's files take no body: each is
    // answered from its head as it would be without one, and what the client still sends is dropped.
    admission.refusal = route(head);
    return admission;
}

const Router::Route* Router::find(const std::string& method, const std::vector<std::string>& segments,
                                  Captures* captures) const {
    for (const auto& route : m_routes)
        if (route.method == method && matchesPattern(route.pattern, segments, captures))
            return &route;
    return nullptr;
}

// Makes no token check of its own; route does that before it calls here.
Result<HTTPResponse> Router::dispatch(const HTTPRequest& request,
                                      const std::vector<std::string>& segments) const {
    Captures captures;
    if (const Route* route = find(request.method, segments, &captures))
        return route->endpoint(request, captures);
    return Error::notFound(request.method + " " + request.path);
}

HTTPResponse Router::route(const HTTPRequest& request) const {
    if (request.method == "OPTIONS") {
        HTTPResponse response;
        response.status = 204;
        return response;
    }
    // The most frequent request, answered before its path is split.
    if (request.path == "/api/v1/health")
        return healthResponse();
    try {
        auto segments = request.segments();
        if (segments.size() >= 2 && segments[0] == "api" && segments[1] == "v1") {
            std::vector<std::string> rest(segments.begin() + 2, segments.end());
            if (isHealth(rest))
                return healthResponse();
            Captures captures;
            const Route* found = find(request.method, rest, &captures);
            const bool open = found && found->bodyBytesWithoutToken;
            if (!open && !isAuthorized(request) && !cookieAuthorizes(request, rest))
                return unauthorized();
            if (!open && onClientActivity)
                onClientActivity();
            Result<HTTPResponse> answer = found ? found->endpoint(request, captures)
                                                : Error::notFound(request.method + " " + request.path);
            if (!answer)
                return errorResponse(APIError::from(answer.error()));
            if (found->confined)
                UntrustedContent::confine(*answer);
            return std::move(answer).value();
        }
        if (request.path == "/")
            return landingPage();
        if (pages)
            if (auto page = pages(request))
                return std::move(*page);
        return errorResponse(APIError::notFound(request.path));
    } catch (const std::bad_alloc&) {
        // The server fails the request and closes its connection, which gives back what it holds.
        throw;
    } catch (const std::exception& e) {
        // Endpoints report their failures as results: whatever is thrown past one is a fault of the agent.
        Log::write("an endpoint threw instead of failing: %@", {e.what()});
        return errorResponse(APIError::internal(e.what()));
    } catch (...) {
        Log::write("an endpoint threw something that is not an exception");
        return errorResponse(APIError::internal("unknown error"));
    }
}

} // namespace quorvel
