/*
 * Sets the headers that decide how a browser treats content from someone else. confine puts
 * nosniff and the policy on every response it is given, then asks showsInPlace about the
 * Content-Type. A missing or refused type becomes an attachment.
 */
#include "http/UntrustedContent.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvel::UntrustedContent {

namespace {
// Drops parameters, blanks and case, so that the comparisons see only the bare type: "Image/PNG;
// a=b" becomes "image/png".
std::string essence(std::string_view contentType) {
    std::string type(contentType.substr(0, contentType.find(';')));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }),
               type.end());
    return type;
}
} // namespace

bool showsInPlace(std::string_view contentType) {
    const std::string type = essence(contentType);
    // Any XML can carry script (SVG is XML), whatever its top-level type says.
    if (type.ends_with("+xml") || type.ends_with("/xml"))
        return false;
    return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/") ||
           type == "text/plain";
}

void confine(HTTPResponse& response) {
    response.headers["X-Content-Type-Options"] = "nosniff";
    response.headers["Content-Security-Policy"] = std::string(contentSecurityPolicy);
    auto type = response.headers.find("Content-Type");
    if (type != response.headers.end() && showsInPlace(type->second))
        return;
    // Only the leading word is swapped, so a file name survives: "inline; filename=a.html" becomes
    // "attachment; filename=a.html".
    constexpr std::string_view inlineKind = "inline";
    auto disposition = response.headers.find("Content-Disposition");
    if (disposition == response.headers.end())
        response.headers["Content-Disposition"] = "attachment";
    else if (disposition->second.starts_with(inlineKind))
        disposition->second = "attachment" + disposition->second.substr(inlineKind.size());
}

} // namespace quorvel::UntrustedContent
