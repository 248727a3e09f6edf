#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::PropertyList {

// The text stored under `key` in a property list (binary or XML) whose top level is a dictionary; absent
// when the bytes are no property list, the top level is not a dictionary, or the value is not text.
std::optional<std::string> topLevelString(std::span<const uint8_t> bytes, std::string_view key);

} // namespace quorvel::PropertyList
