#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvel::AttributedBody {

// The text to show for a message: its `text` column when that says something, else the text inside
// its attributed body (an archived NSAttributedString).
std::optional<std::string> bestText(const std::optional<std::string>& text,
                                    std::span<const uint8_t> attributedBody);

// The raw string found in an attributed body; absent for truncated or unrecognised data.
std::optional<std::string> extractText(std::span<const uint8_t> data);

} // namespace quorvel::AttributedBody
