#include "base/Text.h"

#include "base/UTF8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <locale>
#include <span>
#include <sstream>

namespace quorvel::Text {

namespace {

template <class Integer> std::optional<Integer> parseWhole(std::string_view text) {
    Integer value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading blank or plus sign and reports overflow as an error. For "12a"
    // it stops at the "a", so at differs from end and the result is empty.
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

bool isUnicodeBlank(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Every ASCII letter of the case that starts at `from` in the case that starts at `to`.
std::string withLettersMoved(std::string_view text, char from, char to) {
    std::string out(text);
    // Bytes of multi-byte UTF-8 sequences lie outside both letter ranges and stay unchanged.
    for (auto& c : out)
        if (c >= from && c <= from + 25)
            c = static_cast<char>(c - from + to);
    return out;
}

} // namespace

std::string_view trimmed(std::string_view text, std::string_view characters) {
    size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    // The last match exists because a first one was found: "  ab " trimmed of spaces has first 2
    // and last 3, so length 2.
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string_view trimmedUnicodeBlanks(std::string_view text) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Walked forward only, since UTF-8 is decoded from the start of a sequence.
    size_t begin = 0;
    size_t end = 0;
    bool seen = false;
    for (size_t i = 0; i < bytes.size();) {
        auto point = UTF8::decodeAt(bytes, i);
        // Invalid bytes count as text and are kept. Since end moves only here, inner blanks
        // survive: " a b " gives begin 1 and end 4.
        if (!point.valid || !isUnicodeBlank(point.value)) {
            if (!seen)
                begin = i;
            seen = true;
            end = i + point.size;
        }
        i += point.size;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::string asciiLowercased(std::string_view text) {
    return withLettersMoved(text, 'A', 'a');
}

std::string asciiUppercased(std::string_view text) {
    return withLettersMoved(text, 'a', 'A');
}

// Checks form, not range: thirty digits pass here yet fail in parseInt64.
bool isDecimalDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> parseInt64(std::string_view text) {
    return parseWhole<int64_t>(text);
}

std::optional<int64_t> parseSignedInt64(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // The sign may not be given twice.
        if (text.starts_with('-'))
            return std::nullopt;
    }
    return parseWhole<int64_t>(text);
}

std::optional<uint64_t> parseUInt64(std::string_view text) {
    return parseWhole<uint64_t>(text);
}

std::string roundTripDecimal(double value) {
    if (!std::isfinite(value))
        return "0.0";
    // The fewest significant digits that read back as the value, through the classic locale's streams:
    // std::to_chars of a double is missing from Apple's libc++ before macOS 13.3, and printf follows the
    // process's locale (a comma in many).
    std::string scientific;
    for (int digits = 1; digits <= 17; ++digits) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << std::scientific << std::setprecision(digits - 1) << value;
        scientific = out.str();
        std::istringstream in(scientific);
        in.imbue(std::locale::classic());
        double back = 0;
        if (in >> back && back == value)
            break;
    }
    // "-1.2345e+09": the sign, the digits without the point, the power of ten of the first digit.
    const bool negative = scientific.front() == '-';
    const size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    const int point = std::stoi(scientific.substr(e + 1)) + 1;
    std::string text = negative ? "-" : "";
    if (point <= 0)
        text += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    else if (static_cast<size_t>(point) >= digits.size())
        text += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    else
        text +=
            digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    return text;
}

} // namespace quorvel::Text
