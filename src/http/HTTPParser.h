#pragma once

#include "http/HTTPRequest.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::HTTPParser {

// A head longer than this without its blank line is refused rather than buffered further.
inline constexpr size_t maxHeadBytes = 65536;

struct Parsed {
    HTTPRequest request;
    size_t consumed = 0; // head, blank line and body
    size_t bodyLength = 0;
};

struct Result {
    std::optional<Parsed> parsed; // absent: nothing complete yet
    bool tooLarge = false;        // the request can never fit: answer 413 and close
};

// Parses the first complete request at the front of the buffer.
Result parse(std::string_view buffer, size_t maxBodyBytes);

// The head of the first request at the front of the buffer, once it is complete, without its body:
// `consumed` covers the head and its blank line.
Result parseHead(std::string_view buffer, size_t maxBodyBytes);

// Percent-decodes; absent when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace quorvel::HTTPParser
