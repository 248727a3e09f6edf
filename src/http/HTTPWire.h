#pragma once

#include "http/HTTPResponse.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::HTTPWire {

inline constexpr std::string_view serverHeader = "Quorvel/1.0";

// The reason phrase of the status line; "Status" for codes without one.
std::string_view statusText(int code);

// Status line and headers, the fixed ones added, sorted by name, ending with the blank line.
std::string head(const HTTPResponse& response, bool keepAlive);

// A time as HTTP dates write it ("Sun, 06 Nov 1994 08:49:37 GMT"), from seconds since 1970 in UTC.
std::string imfDate(int64_t secondsSinceEpoch);
// The Date header of an answer sent now.
std::string_view currentDate();

// The interim answer to "Expect: 100-continue" once the head is acceptable.
std::string continueHead();

// Server-sent event frames; each is written with one send. An event with an id carries an "id:" line, which
// an EventSource sends back as "Last-Event-ID" when it reconnects.
std::string eventFrame(std::string_view name, std::string_view json,
                       std::optional<int64_t> id = std::nullopt);
std::string commentFrame(std::string_view text);

} // namespace quorvel::HTTPWire
