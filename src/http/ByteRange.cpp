#include "http/ByteRange.h"

#include "http/HTTPRequest.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace quorvel::ByteRange {

namespace {

// Digits only (from_chars alone would take a sign); a position too large for 64 bits saturates, which
// reads as "past the end" wherever it stands.
std::optional<uint64_t> number(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<uint64_t>::max();
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool isBytesUnit(std::string_view unit) {
    std::string lower(unit);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "bytes";
}

} // namespace

Resolved resolve(std::optional<std::string_view> header, uint64_t size) {
    const Resolved whole;
    const Resolved unsatisfiable{Resolved::Kind::unsatisfiable};
    if (!header)
        return whole;
    std::string_view text = trimOptionalWhitespace(*header);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || !isBytesUnit(trimOptionalWhitespace(text.substr(0, equals))))
        return whole;
    std::string_view range = trimOptionalWhitespace(text.substr(equals + 1));
    size_t dash = range.find('-');
    if (range.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return whole;
    std::string_view firstText = trimOptionalWhitespace(range.substr(0, dash)),
                     lastText = trimOptionalWhitespace(range.substr(dash + 1));

    if (firstText.empty()) { // the last n bytes
        auto suffix = number(lastText);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return unsatisfiable;
        uint64_t length = std::min(*suffix, size);
        return {Resolved::Kind::partial, size - length, length};
    }
    auto first = number(firstText);
    if (!first)
        return whole;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!lastText.empty()) {
        auto given = number(lastText);
        if (!given || *given < *first)
            return whole;
        last = std::min(*given, last);
    }
    if (*first >= size)
        return unsatisfiable;
    return {Resolved::Kind::partial, *first, last - *first + 1};
}

bool rangeAllowed(std::optional<std::string_view> ifRange, std::string_view etag) {
    if (!ifRange)
        return true;
    std::string_view value = *ifRange;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value == etag;
}

} // namespace quorvel::ByteRange
