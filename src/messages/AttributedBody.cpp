#include "messages/AttributedBody.h"

#include "base/UTF8.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvel::AttributedBody {

namespace {

using Bytes = std::span<const uint8_t>;

// The class names that precede the message's string in the archive; the first that yields a string wins.
constexpr std::array<std::string_view, 2> classMarkers{"NSMutableString", "NSString"};
// Strings that are attribute keys or class names, not the message.
constexpr std::array<std::string_view, 3> rejectedPrefixes{"__kIM", "NS", "kIM"};
// How far after a class name the "+" that opens its string may be.
constexpr size_t plusWindow = 16;
// The archive header alone is longer than this, so a shorter body holds no message.
constexpr size_t shortestBody = 17;

constexpr char32_t objectReplacement = 0xFFFC;
constexpr char32_t replacement = UTF8::replacement;

Bytes bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

using UTF8::CodePoint;
using UTF8::decodeAt;

// Marks that fuse with the character before them into one character as the user sees it: a placeholder
// followed by one of these is a different character and stays.
bool joinsPrevious(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           c == 0x200C || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
           (c >= 0xE0100 && c <= 0xE01EF);
}

// White space and line breaks of Unicode.
bool isBlank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string decodeText(Bytes bytes) {
    if (UTF8::isValid(bytes))
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    std::string latin1;
    latin1.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            latin1.push_back(static_cast<char>(b));
        } else {
            latin1.push_back(static_cast<char>(0xC0 | (b >> 6)));
            latin1.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return latin1;
}

// Where readString's text lies in `data`, without decoding it.
std::optional<Bytes> stringBytes(Bytes data, size_t from) {
    if (from >= data.size())
        return std::nullopt;
    Bytes window = data.subspan(from, std::min(plusWindow, data.size() - from));
    auto plus = std::find(window.begin(), window.end(), uint8_t{'+'});
    if (plus == window.end())
        return std::nullopt;
    auto length = readLength(data, from + static_cast<size_t>(plus - window.begin()) + 1);
    if (!length || length->value <= 0)
        return std::nullopt;
    // readLength never answers a position past the end, so this difference cannot wrap.
    if (static_cast<uint64_t>(length->value) > data.size() - length->next)
        return std::nullopt;
    return data.subspan(length->next, static_cast<size_t>(length->value));
}

template <typename Found> void forEachOccurrence(Bytes pattern, Bytes data, Found found) {
    if (pattern.empty() || data.size() < pattern.size())
        return;
    std::string_view haystack(reinterpret_cast<const char*>(data.data()), data.size());
    std::string_view needle(reinterpret_cast<const char*>(pattern.data()), pattern.size());
    for (size_t i = haystack.find(needle); i != std::string_view::npos;
         i = haystack.find(needle, i + needle.size()))
        found(i);
}

struct Candidate {
    Bytes bytes;
    size_t textSize = 0; // in UTF-8 once decoded: Latin-1 bytes above 0x7F take two
};

Candidate candidate(Bytes bytes) {
    size_t size = bytes.size();
    if (!UTF8::isValid(bytes))
        size += static_cast<size_t>(
            std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x80; }));
    return {bytes, size};
}

// The prefixes are ASCII, and ASCII bytes decode to themselves in both encodings, so the raw bytes tell.
bool isRejected(Bytes bytes) {
    return std::any_of(rejectedPrefixes.begin(), rejectedPrefixes.end(), [&](std::string_view prefix) {
        return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
    });
}

} // namespace

std::optional<std::string> meaningful(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return std::nullopt;
    Bytes in = bytesOf(*text);
    std::string kept;
    kept.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        CodePoint c = decodeAt(in, i);
        size_t next = i + c.size;
        bool placeholder = c.value == objectReplacement || c.value == replacement;
        if (placeholder && !(next < in.size() && joinsPrevious(decodeAt(in, next).value))) {
            i = next;
            continue;
        }
        if (c.valid)
            kept.append(*text, i, c.size);
        else
            kept.append("\xEF\xBF\xBD");
        i = next;
    }

    Bytes out = bytesOf(kept);
    size_t begin = out.size(), end = 0;
    for (size_t i = 0; i < out.size();) {
        CodePoint c = decodeAt(out, i);
        if (!isBlank(c.value)) {
            begin = std::min(begin, i);
            end = i + c.size;
        }
        i += c.size;
    }
    if (begin >= end)
        return std::nullopt;
    return kept.substr(begin, end - begin);
}

std::vector<size_t> occurrences(std::span<const uint8_t> pattern, std::span<const uint8_t> data) {
    std::vector<size_t> positions;
    forEachOccurrence(pattern, data, [&](size_t i) { positions.push_back(i); });
    return positions;
}

std::optional<Length> readLength(std::span<const uint8_t> data, size_t at) {
    if (at >= data.size())
        return std::nullopt;
    uint8_t tag = data[at];
    if (tag <= 0x80)
        return Length{tag, at + 1};
    size_t width;
    switch (tag) {
    case 0x81:
        width = 2;
        break;
    case 0x82:
        width = 4;
        break;
    case 0x83:
        width = 8;
        break;
    default:
        return std::nullopt;
    }
    if (width > data.size() - at - 1)
        return std::nullopt;
    uint64_t value = 0;
    for (size_t k = 0; k < width; ++k)
        value |= static_cast<uint64_t>(data[at + 1 + k]) << (8 * k);
    return Length{static_cast<int64_t>(value), at + 1 + width};
}

std::optional<std::string> readString(std::span<const uint8_t> data, size_t from) {
    auto bytes = stringBytes(data, from);
    if (!bytes)
        return std::nullopt;
    return decodeText(*bytes);
}

std::optional<std::string> extractText(std::span<const uint8_t> data) {
    if (data.size() < shortestBody)
        return std::nullopt;
    std::vector<Candidate> candidates;
    for (std::string_view marker : classMarkers) {
        forEachOccurrence(bytesOf(marker), data, [&](size_t p) {
            if (auto bytes = stringBytes(data, p + marker.size()))
                candidates.push_back(candidate(*bytes));
        });
        if (!candidates.empty())
            break;
    }
    if (candidates.empty())
        return std::nullopt;

    const Candidate* best = nullptr;
    for (const Candidate& c : candidates) {
        if (!isRejected(c.bytes) && (!best || c.textSize > best->textSize))
            best = &c;
    }
    return decodeText(best ? best->bytes : candidates.front().bytes);
}

std::optional<std::string> bestText(const std::optional<std::string>& text,
                                    std::span<const uint8_t> attributedBody) {
    if (auto plain = meaningful(text))
        return plain;
    if (attributedBody.empty())
        return std::nullopt;
    return meaningful(extractText(attributedBody));
}

} // namespace quorvel::AttributedBody
