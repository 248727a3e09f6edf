#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::HandleKey {

// The match key of a phone number or e-mail address: "e:" + the address in lower case, "p:" + the last
// ten numeric characters of a number, "o:" + anything else in lower case; none for a blank text. Two
// handles are the same person's when their keys are equal.
std::optional<std::string> normalise(const std::optional<std::string>& handle);
std::optional<std::string> normalise(std::string_view handle);
inline std::optional<std::string> normalise(const std::string& handle) {
    return normalise(std::string_view(handle));
}
inline std::optional<std::string> normalise(const char* handle) {
    return normalise(std::string_view(handle));
}

// Whether the code point is one Unicode classes as a number (Nd, Nl or No).
bool isNumeric(char32_t codePoint);
// Whether every character of the text is numeric (true for an empty text).
bool allNumeric(std::string_view text);

} // namespace quorvel::HandleKey
