#include "messages/AttributedBody.h"

namespace quorvel::AttributedBody {

// Placeholder until the typedstream reader lands: only the text column is used.
std::optional<std::string> bestText(const std::optional<std::string>& text, std::span<const uint8_t>) {
    if (text && !text->empty())
        return text;
    return std::nullopt;
}

std::optional<std::string> extractText(std::span<const uint8_t>) {
    return std::nullopt;
}

} // namespace quorvel::AttributedBody
