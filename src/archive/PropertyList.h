#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::PropertyList {

// Containers nested deeper than this are refused before parsing: the parser recurses once per level,
// and a file of nested arrays costs only a few bytes a level.
inline constexpr size_t maximumNesting = 512;

// Whether the containers of a binary or XML property list nest at most `maximumNesting` deep. Bytes in
// neither format pass (the parser refuses them itself).
bool nestingWithinLimit(std::span<const uint8_t> bytes);

// The text stored under `key` in a property list (binary or XML) whose top level is a dictionary; absent
// when the bytes are no property list, the top level is not a dictionary, or the value is not text.
std::optional<std::string> topLevelString(std::span<const uint8_t> bytes, std::string_view key);

// What `walk` reports, depth first in document order (dictionary entries in the parser's order).
struct Visitor {
    // A text value (not a dictionary key).
    std::function<void(std::string_view)> text;
    // A binary data value.
    std::function<void(std::span<const uint8_t>)> data;
    // A dictionary key, reported just before its value is walked.
    std::function<void(std::string_view)> key;
};
// Parses a property list in any format the reader knows and walks every value; false when the bytes are
// no property list (or nest too deep). Numbers, dates, booleans and UIDs are passed over.
bool walk(std::span<const uint8_t> bytes, const Visitor& visitor);

} // namespace quorvel::PropertyList
