#include "people/MimeTypes.h"

namespace quorvel::MimeTypes {

// Placeholder until the type tables land.
std::optional<std::string> from(const std::optional<std::string>&, const std::optional<std::string>&,
                                const std::optional<std::string>&) {
    return std::nullopt;
}

std::optional<std::string> sniff(const std::string&) {
    return std::nullopt;
}

} // namespace quorvel::MimeTypes
