#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::Encoding {

std::string base64(std::span<const uint8_t> bytes);
// The URL-safe alphabet ("-" and "_") without "=" padding.
std::string base64URLNoPadding(std::span<const uint8_t> bytes);
// Accepts the standard and the URL-safe alphabet, with or without padding.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);
std::string sha256Hex(std::span<const uint8_t> bytes);
// HMAC-SHA256 of `message` under `key`.
std::array<uint8_t, 32> hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> message);
// Whether two texts are equal, in a time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Bytes from the cryptographically secure source; falls back to the general generator when that fails.
std::vector<uint8_t> secureRandomBytes(size_t count);

// A random (version 4) UUID in its canonical upper-case form, 36 characters.
std::string randomUUID();

inline std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace quorvel::Encoding
