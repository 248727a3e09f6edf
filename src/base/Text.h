#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::Text {

// `text` without the leading and trailing characters that are in `characters` (by default ASCII blanks).
std::string_view trimmed(std::string_view text, std::string_view characters = " \t\r\n");
// `text` without white space and line breaks at either end as Foundation counts them: the ASCII ones, NEL,
// no-break and the other Unicode spaces, the line and paragraph separators. Bytes that are no UTF-8 stay.
std::string_view trimmedUnicodeBlanks(std::string_view text);

// ASCII letters lowered, every other byte as it is, whatever the process's locale.
std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// Whether the text is one or more ASCII decimal digits and nothing else (no sign, no blanks).
bool isDecimalDigits(std::string_view text);

// The whole text as a decimal integer of that type: digits with, for a signed type, an optional "-"; no
// blanks, no "+", nothing after the digits, nothing out of range.
std::optional<int64_t> parseInt64(std::string_view text);
// The same, where people write numbers by hand (queries, links, settings): one leading "+" is allowed too.
std::optional<int64_t> parseSignedInt64(std::string_view text);
std::optional<uint64_t> parseUInt64(std::string_view text);

// The shortest decimal that reads back as the same double, in plain notation (never an exponent) and with
// at least one digit after the point: "1700000000.5", "123.0", "0.30000000000000004". Not finite: "0.0".
std::string roundTripDecimal(double value);

} // namespace quorvel::Text
