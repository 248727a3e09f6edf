#include "http/HTTPParser.h"

#include "base/UTF8.h"

#include <cctype>
#include <vector>

namespace quorvel::HTTPParser {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class Length { value, invalid, overflow };

// Only decimal digits are a length: anything else could make this server and a proxy in front of it
// disagree about where the body ends.
Length contentLength(std::string_view text, size_t& out) {
    out = 0;
    if (text.empty())
        return Length::invalid;
    unsigned long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return Length::invalid;
        if (value > (static_cast<unsigned long long>(INT64_MAX) - static_cast<unsigned>(c - '0')) / 10)
            return Length::overflow;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    out = static_cast<size_t>(value);
    return Length::value;
}

std::vector<std::string> tokens(std::string_view list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string_view piece =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto token = trim(piece); !token.empty())
            out.push_back(lower(token));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// A size line longer than this is no size line, whatever its extensions.
constexpr size_t maxChunkLineBytes = 4096;

enum class Chunks { complete, incomplete, malformed, tooLarge };

// Decodes a chunked body at the front of `data`: extensions are ignored and trailers skipped. The body is
// copied only once it is complete, so a body arriving in many reads is not copied on each of them.
Chunks decodeChunked(std::string_view data, size_t maxBodyBytes, std::string& body, size_t& consumed) {
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t pos = 0, total = 0;
    for (;;) {
        size_t eol = data.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return data.size() - pos > maxChunkLineBytes ? Chunks::malformed : Chunks::incomplete;
        std::string_view line = data.substr(pos, eol - pos);
        line = trim(line.substr(0, line.find(';')));
        if (line.empty())
            return Chunks::malformed;
        size_t size = 0;
        for (char c : line) {
            int digit = hexValue(c);
            if (digit < 0)
                return Chunks::malformed;
            if (size > (maxBodyBytes - static_cast<size_t>(digit)) / 16)
                return Chunks::tooLarge;
            size = size * 16 + static_cast<size_t>(digit);
        }
        pos = eol + 2;
        if (size == 0)
            break;
        if (size > maxBodyBytes - total)
            return Chunks::tooLarge;
        if (data.size() - pos < size + 2)
            return Chunks::incomplete;
        if (data.substr(pos + size, 2) != "\r\n")
            return Chunks::malformed;
        pieces.emplace_back(pos, size);
        total += size;
        pos += size + 2;
    }
    // Trailers, up to the blank line, are skipped.
    for (const size_t trailers = pos;;) {
        size_t eol = data.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return data.size() - trailers > maxHeadBytes ? Chunks::malformed : Chunks::incomplete;
        if (eol - trailers > maxHeadBytes)
            return Chunks::malformed;
        bool blank = eol == pos;
        pos = eol + 2;
        if (blank)
            break;
    }
    body.clear();
    body.reserve(total);
    for (auto [offset, size] : pieces)
        body.append(data.substr(offset, size));
    consumed = pos;
    return Chunks::complete;
}

// Bytes no later bytes can repair: a bare CR or LF, or a control byte other than tab.
std::optional<std::string> unrepairable(std::string_view head) {
    for (size_t i = 0; i < head.size(); ++i) {
        auto c = static_cast<unsigned char>(head[i]);
        if (c == '\n' && (i == 0 || head[i - 1] != '\r'))
            return "the request head has a line end without CR";
        if (c == '\r' && i + 1 < head.size() && head[i + 1] != '\n')
            return "the request head has a CR without LF";
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f)
            return "the request head holds control bytes";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!UTF8::isValid(out))
        return std::nullopt;
    return out;
}

namespace {
Result parseRequest(std::string_view buffer, size_t maxBodyBytes, bool headOnly) {
    Result result;
    auto fail = [&](int status, std::string error, std::string detail) {
        result.failure = Failure{status, std::move(error), std::move(detail)};
        return result;
    };
    auto badRequest = [&](std::string detail) { return fail(400, "bad_request", std::move(detail)); };
    auto headTooLarge = [&] {
        return fail(431, "request_header_fields_too_large",
                    "request head exceeded " + std::to_string(maxHeadBytes) + " bytes");
    };
    auto bodyTooLarge = [&] {
        return fail(413, "payload_too_large", "request exceeded " + std::to_string(maxBodyBytes) + " bytes");
    };

    // Empty lines before a request are allowed, as some clients end a body with one.
    size_t skipped = 0;
    while (buffer.substr(skipped, 2) == "\r\n")
        skipped += 2;
    size_t end = buffer.find("\r\n\r\n", skipped);
    std::string_view head =
        buffer.substr(skipped, end == std::string_view::npos ? maxHeadBytes + 1 : end - skipped);
    if (auto fault = unrepairable(head))
        return badRequest(*fault);
    if (head.size() > maxHeadBytes)
        return headTooLarge();
    if (end == std::string_view::npos)
        return result;
    if (!UTF8::isValid(head))
        return badRequest("the request head is not valid UTF-8");

    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        size_t next = head.find("\r\n", start);
        lines.push_back(
            head.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos)
            break;
        start = next + 2;
    }

    std::vector<std::string_view> parts;
    {
        std::string_view line = lines.front();
        size_t pos = 0;
        while (pos <= line.size()) {
            if (parts.size() == 2) {
                // The third part is the rest of the line, spaces included.
                std::string_view rest = line.substr(pos);
                if (!rest.empty())
                    parts.push_back(rest);
                break;
            }
            size_t space = line.find(' ', pos);
            std::string_view piece =
                line.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
            if (!piece.empty())
                parts.push_back(piece);
            if (space == std::string_view::npos)
                break;
            pos = space + 1;
        }
    }
    if (parts.size() < 2)
        return badRequest("the request line is not a method and a target");

    HTTPRequest request;
    std::vector<std::string_view> lengths, encodings, connection;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = lower(trim(lines[i].substr(0, colon)));
        std::string_view value = trim(lines[i].substr(colon + 1));
        if (name == "content-length")
            lengths.push_back(value);
        else if (name == "transfer-encoding")
            encodings.push_back(value);
        else if (name == "connection")
            connection.push_back(value);
        request.headers[name] = std::string(value);
    }

    const bool chunked = !encodings.empty();
    size_t length = 0;
    if (chunked && !lengths.empty())
        return badRequest("Content-Length and Transfer-Encoding must not both be given");
    if (chunked) {
        std::vector<std::string> codings;
        for (auto value : encodings)
            for (auto& token : tokens(value))
                codings.push_back(std::move(token));
        if (codings != std::vector<std::string>{"chunked"}) {
            std::string named;
            for (auto value : encodings)
                named.append(named.empty() ? "" : ", ").append(value);
            return fail(501, "not_implemented", "Transfer-Encoding \"" + named + "\" is not supported");
        }
    }
    for (auto value : lengths)
        if (value != lengths.front())
            return badRequest("conflicting Content-Length headers");
    if (!lengths.empty()) {
        Length kind = contentLength(lengths.front(), length);
        if (kind == Length::invalid)
            return badRequest("Content-Length is not a decimal number");
        if (kind == Length::overflow || length > maxBodyBytes)
            return bodyTooLarge();
    }

    bool http10 = parts.size() > 2 && parts[2] == "HTTP/1.0";
    // "Connection" is a list: "close" anywhere in it wins; HTTP/1.0 keeps the connection only when asked.
    bool keepAlive = !http10;
    bool close = false;
    for (auto value : connection)
        for (const auto& token : tokens(value)) {
            close = close || token == "close";
            keepAlive = keepAlive || token == "keep-alive";
        }
    keepAlive = keepAlive && !close;

    size_t bodyStart = skipped + head.size() + 4;
    size_t consumed = 0;
    auto waitForBody = [&] {
        result.headComplete = true;
        auto expect = request.headers.find("expect");
        result.expectsContinue =
            !http10 && expect != request.headers.end() && lower(expect->second) == "100-continue";
        return result;
    };
    if (headOnly) {
        // Only a body of known length can go to a sink as it arrives.
        if (chunked)
            return result;
    } else if (chunked) {
        switch (decodeChunked(buffer.substr(bodyStart), maxBodyBytes, request.body, consumed)) {
        case Chunks::incomplete:
            return waitForBody();
        case Chunks::malformed:
            return badRequest("the chunked body is malformed");
        case Chunks::tooLarge:
            return bodyTooLarge();
        case Chunks::complete:
            break;
        }
    } else {
        if (buffer.size() - bodyStart < length)
            return waitForBody();
        request.body = std::string(buffer.substr(bodyStart, length));
        consumed = length;
    }

    std::string_view target = parts[1];
    size_t question = target.find('?');
    std::string_view rawPath = target.substr(0, question);
    request.path = percentDecode(rawPath).value_or(std::string(rawPath));
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        size_t start = 0;
        while (start <= query.size()) {
            size_t amp = query.find('&', start);
            std::string_view pair =
                query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
            if (pair.empty())
                continue;
            size_t eq = pair.find('=');
            std::string_view rawKey = pair.substr(0, eq);
            std::string_view rawValue =
                eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            std::string key = percentDecode(rawKey).value_or(std::string(rawKey));
            if (key.empty())
                continue;
            std::string plussed(rawValue);
            for (auto& c : plussed)
                if (c == '+')
                    c = ' ';
            request.query[key] = percentDecode(plussed).value_or(std::string(rawValue));
        }
    }
    request.method = upper(parts[0]);
    result.parsed = Parsed{std::move(request), bodyStart + consumed, length, keepAlive};
    return result;
}
} // namespace

Result parse(std::string_view buffer, size_t maxBodyBytes) {
    return parseRequest(buffer, maxBodyBytes, false);
}

Result parseHead(std::string_view buffer, size_t maxBodyBytes) {
    return parseRequest(buffer, maxBodyBytes, true);
}

} // namespace quorvel::HTTPParser
