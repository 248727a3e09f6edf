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

// Decimal with an optional sign, as the content length is read; negative values are never a length.
Length contentLength(std::string_view text, size_t& out) {
    out = 0;
    if (text.empty())
        return Length::invalid;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return Length::invalid;
    unsigned long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return Length::invalid;
        if (value > (static_cast<unsigned long long>(INT64_MAX) - static_cast<unsigned>(c - '0')) / 10)
            return negative ? Length::invalid : Length::overflow;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (negative)
        return Length::invalid;
    out = static_cast<size_t>(value);
    return Length::value;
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
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        result.tooLarge = buffer.size() > maxHeadBytes;
        return result;
    }
    std::string_view head = buffer.substr(0, end);
    // A malformed head can never be completed by later bytes, so past the head limit it is refused too.
    auto malformed = [&] {
        result.tooLarge = buffer.size() > maxHeadBytes;
        return result;
    };
    if (head.size() > maxHeadBytes)
        return Result{std::nullopt, true};
    if (!UTF8::isValid(head))
        return malformed();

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
        return malformed();

    HTTPRequest request;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos)
            continue;
        request.headers[lower(trim(lines[i].substr(0, colon)))] =
            std::string(trim(lines[i].substr(colon + 1)));
    }

    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        Length kind = contentLength(it->second, length);
        if (kind == Length::overflow)
            return Result{std::nullopt, true};
        if (kind == Length::invalid)
            length = 0;
    }
    if (length > maxBodyBytes)
        return Result{std::nullopt, true};
    size_t bodyStart = end + 4;
    if (!headOnly) {
        if (buffer.size() - bodyStart < length)
            return result;
        request.body = std::string(buffer.substr(bodyStart, length));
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
    result.parsed = Parsed{std::move(request), headOnly ? bodyStart : bodyStart + length, length};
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
