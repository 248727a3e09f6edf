#include "api/BrowserCookie.h"

#include "api/Router.h"
#include "base/Encoding.h"

namespace quorvel {

namespace {
constexpr const char* attributes = "; Path=/api/v1/; Secure; HttpOnly; SameSite=Strict";
constexpr std::string_view derivation = "quorvel browser cookie";
} // namespace

BrowserCookie::BrowserCookie(Config& config) : m_config(config) {}

std::string BrowserCookie::nameFor(const std::string& serverId) {
    std::string name = "quorvel-";
    for (char c : serverId)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')
            name.push_back(c);
    return name;
}

std::string BrowserCookie::valueFor(const std::string& token) {
    auto mac = Encoding::hmacSHA256(Encoding::bytesOf(token), Encoding::bytesOf(derivation));
    return Encoding::base64URLNoPadding(mac);
}

std::string BrowserCookie::name() const {
    return nameFor(m_config.settings().serverId);
}

std::string BrowserCookie::issue() const {
    const Config::Settings settings = m_config.settings();
    return nameFor(settings.serverId) + "=" + valueFor(settings.token) + attributes;
}

std::string BrowserCookie::revoke() const {
    return name() + "=" + attributes + "; Max-Age=0";
}

bool BrowserCookie::presentedBy(const HTTPRequest& request) const {
    auto header = request.header("cookie");
    if (!header)
        return false;
    const Config::Settings settings = m_config.settings();
    if (settings.token.empty())
        return false;
    const std::string name = nameFor(settings.serverId);
    // "a=1; b=2": the pairs are split at ";" and each at its first "=".
    std::string_view rest = *header;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view pair = trimOptionalWhitespace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != name)
            continue;
        return Encoding::constantTimeEqual(pair.substr(equals + 1), valueFor(settings.token));
    }
    return false;
}

void addBrowserCookieEndpoints(Router& router) {
    auto answer = [&router](bool give) {
        return [&router, give](const HTTPRequest&, const Router::Captures&) -> Result<HTTPResponse> {
            HTTPResponse response;
            response.status = 204;
            response.headers["Set-Cookie"] =
                give ? router.browserCookie().issue() : router.browserCookie().revoke();
            response.headers["Cache-Control"] = "no-store";
            return response;
        };
    };
    router.add("POST", "cookie", answer(true));
    router.add("DELETE", "cookie", answer(false));
}

} // namespace quorvel
