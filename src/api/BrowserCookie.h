#pragma once

#include "http/HTTPRequest.h"
#include "settings/Config.h"

#include <string>

namespace quorvel {

class Router;

// The credential a browser sends by itself. The web client pairs with the token and asks for this cookie,
// so that what the browser loads without script (pictures, files, the event stream) never carries the token
// in its address, where a page or a log could read it. The cookie is HttpOnly (no script reads it),
// Secure, SameSite=Strict (no other site's page makes the browser send it) and kept to /api/v1/. Its value
// is derived from the token, so a new token ends every cookie given for the old one.
class BrowserCookie {
public:
    explicit BrowserCookie(Config& config);

    // The cookie's name carries the agent's server id, so that two agents on one host keep theirs apart.
    std::string name() const;
    // The Set-Cookie values that give a browser the cookie and take it back.
    std::string issue() const;
    std::string revoke() const;
    // True when the request's Cookie header carries the cookie of the current token.
    bool presentedBy(const HTTPRequest& request) const;

private:
    static std::string nameFor(const std::string& serverId);
    static std::string valueFor(const std::string& token);
    Config& m_config;
};

// POST /cookie gives the browser that presents the token its cookie; DELETE /cookie takes it back.
void addBrowserCookieEndpoints(Router& router);

} // namespace quorvel
