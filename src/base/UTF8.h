#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::UTF8 {

inline constexpr char32_t replacement = 0xFFFD;

struct CodePoint {
    char32_t value = replacement;
    size_t size = 1;
    bool valid = false;
};

// The code point at `i` (which must be inside `bytes`); a malformed, overlong or surrogate sequence is
// one invalid byte.
CodePoint decodeAt(std::span<const uint8_t> bytes, size_t i);

bool isValid(std::span<const uint8_t> bytes);
inline bool isValid(std::string_view text) {
    return isValid({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

} // namespace quorvel::UTF8
