/*
 * Serves the embedded web client. respond() reduces the path to a file name, looks it up in the
 * embedded list and sets the caching and policy headers before it tests If-None-Match, so that a
 * 304 and a full answer both carry them. An absent result leaves the request to the caller.
 */
#include "web/WebFiles.h"

#include <algorithm>

namespace quorvel::WebApp {

namespace {

std::string_view contentType(std::string_view name) {
    // The last dot counts: "app.min.js" gives "js". A name without a dot gets the general binary
    // type.
    auto dot = name.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (extension == "html")
        return "text/html; charset=utf-8";
    if (extension == "css")
        return "text/css; charset=utf-8";
    if (extension == "js")
        return "text/javascript; charset=utf-8";
    if (extension == "svg")
        return "image/svg+xml";
    if (extension == "webmanifest")
        return "application/manifest+json";
    return "application/octet-stream";
}

const EmbeddedWebFile* find(std::string_view name) {
    auto files = embeddedWebFiles();
    auto it =
        std::find_if(files.begin(), files.end(), [&](const EmbeddedWebFile& f) { return name == f.name; });
    return it == files.end() ? nullptr : &*it;
}

} // namespace

bool matchesETag(std::string_view ifNoneMatch, std::string_view etag) {
    while (!ifNoneMatch.empty()) {
        size_t comma = ifNoneMatch.find(',');
        // For the header W/"a", "b" and the tag "b", the first round compares "a" after dropping
        // W/, and the second trims the space and matches. Without a comma the rest becomes empty,
        // which ends the loop.
        std::string_view candidate = trimOptionalWhitespace(ifNoneMatch.substr(0, comma));
        ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
        if (candidate == "*")
            return true;
        if (candidate.starts_with("W/"))
            candidate.remove_prefix(2);
        if (candidate == etag)
            return true;
    }
    return false;
}

std::optional<HTTPResponse> respond(const HTTPRequest& request) {
    std::string_view path = request.path;
    // The prefix ends in a slash, so "/apple" is not taken for a path of the client.
    if (path != "/app" && !path.starts_with(prefix))
        return std::nullopt;
    if (request.method != "GET")
        return std::nullopt;
    HTTPResponse response;
    if (path == "/app") {
        // Relative module paths resolve against the folder, so the page must be loaded as "/app/".
        response.status = 301;
        response.headers["Location"] = std::string(prefix);
        return response;
    }
    // "/app" has already been answered; it is one character shorter than the prefix, so substr
    // would throw for it. "/app/app.js" gives "app.js", and "/app/" gives an empty name, which
    // means the page.
    std::string_view name = path.substr(prefix.size());
    if (name.empty())
        name = "index.html";
    const EmbeddedWebFile* file = find(name);
    if (!file)
        return std::nullopt;

    // The quotes are part of the tag, and matchesETag() compares them too.
    const std::string etag = std::string("\"") + file->sha256 + "\"";
    response.headers["ETag"] = etag;
    // The page names the modules, so it must always be checked; the modules may be kept but are
    // checked too, which costs a 304 and keeps page and modules of one build together.
    response.headers["Cache-Control"] = name == "index.html" ? "no-cache" : "max-age=0, must-revalidate";
    response.headers["Content-Security-Policy"] = std::string(contentSecurityPolicy);
    response.headers["X-Content-Type-Options"] = "nosniff";
    response.headers["Referrer-Policy"] = "no-referrer";
    // Tested before the type and body are set, so a 304 goes out without either.
    if (auto header = request.header("if-none-match"); header && matchesETag(*header, etag)) {
        response.status = 304;
        return response;
    }
    response.headers["Content-Type"] = std::string(contentType(name));
    response.body.assign(reinterpret_cast<const char*>(file->bytes), file->size);
    return response;
}

} // namespace quorvel::WebApp
