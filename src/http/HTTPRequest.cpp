/*
 * Answers lookups on a request: splits its path and finds headers and query values by name, giving
 * nullopt when absent.
 */
#include "http/HTTPRequest.h"

#include "base/Text.h"

namespace quorvel {

std::string_view trimOptionalWhitespace(std::string_view text) {
    return Text::trimmed(text, " \t");
}

std::vector<std::string> pathSegments(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            out.emplace_back(path.substr(start, end - start));
        // With no slash left, end is path.size(), so start passes it and the loop stops; an empty
        // path runs once and adds nothing.
        start = end + 1;
    }
    return out;
}

std::vector<std::string> HTTPRequest::segments() const {
    return pathSegments(path);
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    auto it = headers.find(Text::asciiLowercased(name));
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> HTTPRequest::queryValue(std::string_view name) const {
    // Unlike a header name, this is matched as given, so case counts.
    auto it = query.find(std::string(name));
    if (it == query.end())
        return std::nullopt;
    return it->second;
}

} // namespace quorvel
