#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A path split on "/" with empty pieces dropped ("/api//v1/" gives "api", "v1").
std::vector<std::string> pathSegments(std::string_view path);

struct HTTPRequest {
    std::string method;                         // upper-cased
    std::string path;                           // before the first "?", percent-decoded
    std::map<std::string, std::string> query;   // decoded
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;                           // exactly Content-Length bytes

    // The path split on "/" with empty pieces dropped.
    std::vector<std::string> segments() const;
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
};

} // namespace quorvel
