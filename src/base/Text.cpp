#include "base/Text.h"

#include <charconv>

namespace quorvel::Text {

namespace {

template <class Integer> std::optional<Integer> parseWhole(std::string_view text) {
    Integer value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

} // namespace

std::string_view trimmed(std::string_view text, std::string_view characters) {
    size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<int64_t> parseInt64(std::string_view text) {
    return parseWhole<int64_t>(text);
}

std::optional<uint64_t> parseUInt64(std::string_view text) {
    return parseWhole<uint64_t>(text);
}

} // namespace quorvel::Text
