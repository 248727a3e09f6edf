#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A path split on "/" with empty pieces dropped ("/api//v1/" gives "api", "v1").
std::vector<std::string> pathSegments(std::string_view path);

// A header value without the spaces and tabs HTTP allows around it and its list items.
std::string_view trimOptionalWhitespace(std::string_view text);

// Takes a request's body as it arrives, in place of HTTPRequest::body: a large upload then costs one
// read's worth of memory, not its size.
class HTTPBodySink {
public:
    virtual ~HTTPBodySink() = default;
    virtual void write(std::string_view bytes) = 0;
};

struct HTTPRequest {
    std::string method;                         // upper-cased
    std::string path;                           // before the first "?", percent-decoded
    std::map<std::string, std::string> query;   // decoded
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;                           // exactly Content-Length bytes, unless it went to bodySink
    std::shared_ptr<HTTPBodySink> bodySink;     // took the whole body, when the server's body sinks chose one
    std::string peer; // the client's address, so that shared work can be shared fairly

    // The path split on "/" with empty pieces dropped.
    std::vector<std::string> segments() const;
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
};

} // namespace quorvel
