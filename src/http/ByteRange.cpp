/*
 * Resolves a Range header against a body's size into the whole body, one part of it, or an
 * unsatisfiable request. Syntax is judged first, and whatever fails there falls back to the whole
 * body; only a well-formed range that selects no byte is unsatisfiable.
 */
#include "http/ByteRange.h"

#include "base/Text.h"
#include "http/HTTPRequest.h"

#include <algorithm>
#include <limits>
#include <string>

namespace quorvel::ByteRange {

namespace {

// Digits only; a position too large for 64 bits saturates, which reads as "past the end" wherever it
// stands.
std::optional<uint64_t> number(std::string_view text) {
    if (!Text::isDecimalDigits(text))
        return std::nullopt;
    return Text::parseUInt64(text).value_or(std::numeric_limits<uint64_t>::max());
}

bool isBytesUnit(std::string_view unit) {
    return Text::asciiLowercased(unit) == "bytes";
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
        // For 1000 bytes, "-300" gives first 700 and length 300; "-5000" is cut to 1000 and starts
        // at 0.
        uint64_t length = std::min(*suffix, size);
        return {Resolved::Kind::partial, size - length, length};
    }
    auto first = number(firstText);
    if (!first)
        return whole;
    // An empty body has no last position, and 0 - 1 would wrap; the check of `first` below refuses
    // it.
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!lastText.empty()) {
        auto given = number(lastText);
        // Compared before the cut to the body's end: for 1000 bytes, "2000-3000" must pass here
        // and end as unsatisfiable, not be ignored as reversed.
        if (!given || *given < *first)
            return whole;
        last = std::min(*given, last);
    }
    if (*first >= size)
        return unsatisfiable;
    // Both ends are inclusive, so "0-99" has length 100. `last` is not below `first` here, so the
    // subtraction cannot wrap.
    return {Resolved::Kind::partial, *first, last - *first + 1};
}

bool rangeAllowed(std::optional<std::string_view> ifRange, std::string_view etag) {
    if (!ifRange)
        return true;
    return trimOptionalWhitespace(*ifRange) == etag;
}

} // namespace quorvel::ByteRange
