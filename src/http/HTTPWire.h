#pragma once

#include "http/HTTPResponse.h"

#include <string>
#include <string_view>

namespace quorvel::HTTPWire {

inline constexpr std::string_view serverHeader = "Quorvel/1.0";

// The reason phrase of the status line; "Status" for codes without one.
std::string_view statusText(int code);

// Status line and headers, the fixed ones added, sorted by name, ending with the blank line.
std::string head(const HTTPResponse& response, bool keepAlive);

// Server-sent event frames; each is written with one send.
std::string eventFrame(std::string_view name, std::string_view json);
std::string commentFrame(std::string_view text);

} // namespace quorvel::HTTPWire
