#include "http/HTTPWire.h"

#include <algorithm>
#include <vector>

namespace quorvel::HTTPWire {

std::string_view statusText(int code) {
    switch (code) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string head(const HTTPResponse& response, bool keepAlive) {
    // Views, not copies: this runs for every answer. The fixed values replace any the handler set.
    using Header = std::pair<std::string_view, std::string_view>;
    std::vector<Header> headers;
    headers.reserve(response.headers.size() + 8);
    auto fixed = [&](std::string_view name, std::string_view value) {
        for (auto& header : headers)
            if (header.first == name) {
                header.second = value;
                return;
            }
        headers.emplace_back(name, value);
    };
    // A 204 has no body and HTTP forbids it a length.
    const bool noLength = response.streamHandler || response.status == 204;
    for (const auto& [name, value] : response.headers)
        if (!(noLength && name == "Content-Length"))
            headers.emplace_back(name, value);
    const std::string length = std::to_string(response.file ? response.file->length : response.body.size());
    if (response.streamHandler) {
        fixed("Content-Type", "text/event-stream; charset=utf-8");
        fixed("Cache-Control", "no-cache, no-transform");
        fixed("Connection", "keep-alive");
        fixed("X-Accel-Buffering", "no");
    } else if (response.status == 304) {
        // A 304 has no content; a Content-Length would have to be that of the 200 it stands for.
        fixed("Connection", keepAlive ? "keep-alive" : "close");
    } else {
        if (!noLength)
            fixed("Content-Length", length);
        fixed("Connection", keepAlive ? "keep-alive" : "close");
    }
    fixed("Server", serverHeader);
    if (response.headers.find("Access-Control-Allow-Origin") == response.headers.end())
        headers.emplace_back("Access-Control-Allow-Origin", "*");
    fixed("Access-Control-Allow-Headers", "Authorization, Content-Type");
    fixed("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    // Byte order of the names is the code-point order the head needs.
    std::sort(headers.begin(), headers.end(),
              [](const Header& a, const Header& b) { return a.first < b.first; });

    std::string out;
    out.reserve(256 + response.headers.size() * 64);
    out.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ");
    out.append(statusText(response.status));
    out.append("\r\n");
    for (const auto& [name, value] : headers)
        out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n");
    return out;
}

std::string eventFrame(std::string_view name, std::string_view json, std::optional<int64_t> id) {
    std::string out;
    out.reserve(name.size() + json.size() + 40);
    out.append("event: ").append(name);
    if (id)
        out.append("\nid: ").append(std::to_string(*id));
    out.append("\ndata: ").append(json).append("\n\n");
    return out;
}

std::string continueHead() {
    return "HTTP/1.1 100 Continue\r\n\r\n";
}

std::string commentFrame(std::string_view text) {
    return std::string(": ").append(text).append("\n\n");
}

} // namespace quorvel::HTTPWire
