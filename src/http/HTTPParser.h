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
    size_t consumed = 0;   // head, blank line and body (with its chunk framing)
    size_t bodyLength = 0; // as Content-Length gives it
    bool keepAlive = true; // by the version and the "Connection" tokens
};

// A request that can never be answered normally: answered with this error, then the connection closes.
struct Failure {
    int status = 400;
    std::string error; // the envelope's error code
    std::string detail;
};

struct Result {
    std::optional<Parsed> parsed;   // absent: nothing complete yet
    std::optional<Failure> failure; // set: answer it and close
    // The head is complete and its body is still arriving; expectsContinue when it asked for
    // "100 Continue".
    bool headComplete = false;
    bool expectsContinue = false;
};

// Parses the first complete request at the front of the buffer.
Result parse(std::string_view buffer, size_t maxBodyBytes);

// The head of the first request at the front of the buffer, once it is complete, without its body:
// `consumed` covers the head and its blank line.
Result parseHead(std::string_view buffer, size_t maxBodyBytes);

// Percent-decodes; absent when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace quorvel::HTTPParser
