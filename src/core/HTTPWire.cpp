/*
 * Builds the text that goes on the wire: the status line and headers of a response, and the frames
 * of an event stream. A response with a stream handler gets event-stream headers and no length,
 * the others get the length of their body.
 */
#include "core/HTTPWire.h"

#include <map>

namespace quorvel::HTTPWire {

std::string_view statusText(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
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
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Any code not listed still gets a phrase, so 422 goes out as "HTTP/1.1 422 Status".
        return "Status";
    }
}

std::string head(const HTTPResponse& response, bool keepAlive) {
    // std::map orders names by byte value, which is the code-point order the head needs.
    std::map<std::string, std::string> headers = response.headers;
    // A stream's length is unknown in advance, so a Content-Length set by the handler is dropped,
    // and `keepAlive` is not consulted.
    if (response.streamHandler) {
        headers["Content-Type"] = "text/event-stream; charset=utf-8";
        headers["Cache-Control"] = "no-cache, no-transform";
        headers["Connection"] = "keep-alive";
        headers["X-Accel-Buffering"] = "no";
        headers.erase("Content-Length");
    } else {
        headers["Content-Length"] = std::to_string(response.body.size());
        headers["Connection"] = keepAlive ? "keep-alive" : "close";
    }
    headers["Server"] = std::string(serverHeader);
    // A handler may name its own origin; the other headers set here overwrite the handler's. Names
    // are compared by exact case.
    if (headers.find("Access-Control-Allow-Origin") == headers.end())
        headers["Access-Control-Allow-Origin"] = "*";
    headers["Access-Control-Allow-Headers"] = "Authorization, Content-Type";
    headers["Access-Control-Allow-Methods"] = "GET, POST, DELETE, OPTIONS";

    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
    out.append(statusText(response.status));
    out.append("\r\n");
    for (const auto& [name, value] : headers) {
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\r\n");
    }
    out.append("\r\n");
    return out;
}

std::string eventFrame(std::string_view name, std::string_view json) {
    std::string out;
    // The fixed parts take 16 bytes: 7 for "event: ", 7 for the line break and "data: ", 2 for the
    // closing blank line.
    out.reserve(name.size() + json.size() + 16);
    // `json` must be a single line, because a line break inside it would end the data field.
    out.append("event: ").append(name).append("\ndata: ").append(json).append("\n\n");
    return out;
}

std::string commentFrame(std::string_view text) {
    return std::string(": ").append(text).append("\n\n");
}

} // namespace quorvel::HTTPWire
