#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::AttributedBody {

// The text to show for a message: its `text` column when that says something, else the text inside
// its attributed body (an archived NSAttributedString).
std::optional<std::string> bestText(const std::optional<std::string>& text,
                                    std::span<const uint8_t> attributedBody);

// The raw string found in an attributed body; absent for truncated or unrecognised data.
std::optional<std::string> extractText(std::span<const uint8_t> data);

// The steps of the scan, each usable on its own.

// The text without its U+FFFC and U+FFFD placeholders and without blanks at either end; absent when
// nothing is left. Bytes that are not UTF-8 count as U+FFFD, so the result is always valid UTF-8.
std::optional<std::string> meaningful(const std::optional<std::string>& text);

// Where `pattern` starts in `data`, in ascending order; matches never overlap.
std::vector<size_t> occurrences(std::span<const uint8_t> pattern, std::span<const uint8_t> data);

// A typedstream integer and the position just after it.
struct Length {
    int64_t value = 0;
    size_t next = 0;
    bool operator==(const Length&) const = default;
};
std::optional<Length> readLength(std::span<const uint8_t> data, size_t at);

// The length-prefixed string after the first "+" among the 16 bytes from `from`; UTF-8 when the bytes
// are, else read as Latin-1.
std::optional<std::string> readString(std::span<const uint8_t> data, size_t from);

} // namespace quorvel::AttributedBody
