#include "http/HTTPWire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace quorvel::HTTPWire {

namespace {
// What a browser client may send and read across origins: the upload's name, a stream's resumption,
// revalidation and ranges, a send's key, and the headers of ranges, downloads, validators, refusals and
// repeated answers.
constexpr std::string_view allowedHeaders =
    "Authorization, Content-Type, X-Filename, Last-Event-ID, If-None-Match, If-Range, Range, Idempotency-Key";
constexpr std::string_view exposedHeaders = "Content-Range, Content-Disposition, ETag, Last-Modified, "
                                            "Retry-After, Accept-Ranges, Idempotent-Replayed";
} // namespace

std::string imfDate(int64_t secondsSinceEpoch) {
    static constexpr const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t daysSinceEpoch = secondsSinceEpoch / 86400;
    int64_t secondOfDay = secondsSinceEpoch % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --daysSinceEpoch;
    }
    const char* weekday = days[((daysSinceEpoch % 7) + 7) % 7];
    // Civil date from a day count (proleptic Gregorian).
    int64_t z = daysSinceEpoch + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, static_cast<int>(day),
                  months[month - 1], static_cast<int>(year), static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
    return out;
}

std::string_view currentDate() {
    // Formatted once a second per thread, not once per answer.
    thread_local int64_t second = -1;
    thread_local std::string text;
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (now != second) {
        second = now;
        text = imfDate(now);
    }
    return text;
}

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
    case 414:
        return "URI Too Long";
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
        // Only a HEAD is answered with a stream's head and then closed.
        fixed("Connection", keepAlive ? "keep-alive" : "close");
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
    fixed("Access-Control-Allow-Headers", allowedHeaders);
    fixed("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    fixed("Access-Control-Expose-Headers", exposedHeaders);
    fixed("Date", currentDate());
    // Byte order of the names is the code-point order the head needs.
    std::sort(headers.begin(), headers.end(),
              [](const Header& a, const Header& b) { return a.first < b.first; });

    std::string out;
    // Room for the fixed headers and a small body, which the connection appends for one write.
    size_t size = 32;
    for (const auto& [name, value] : headers)
        size += name.size() + value.size() + 4;
    const bool bodyFollows = !response.streamHandler && !response.file;
    out.reserve(size + (bodyFollows && response.body.size() < 65536 ? response.body.size() : 0));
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
