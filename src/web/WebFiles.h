#pragma once

#include "http/HTTPRequest.h"
#include "http/HTTPResponse.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel {

// One file of web/ as the build embedded it.
struct EmbeddedWebFile {
    const char* name; // relative to web/, such as "app.js"
    const unsigned char* bytes;
    size_t size;
    const char* sha256; // lower-case hexadecimal digest of the bytes
};

// Every embedded file, sorted by name. Generated from web/ at build time.
std::span<const EmbeddedWebFile> embeddedWebFiles();

// The web client under "/app/". It holds no data, so it needs no token; every API call it makes does.
namespace WebApp {

inline constexpr std::string_view prefix = "/app/";

// The client's policy: scripts, styles, pictures and connections only from the agent itself.
inline constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The answer for a GET of "/app" or a path under "/app/"; absent for any other request.
std::optional<HTTPResponse> respond(const HTTPRequest& request);

// Whether an If-None-Match header value names `etag` (a strong tag with its quotes); weak
// comparison, as that header asks.
bool matchesETag(std::string_view ifNoneMatch, std::string_view etag);

} // namespace WebApp

} // namespace quorvel
