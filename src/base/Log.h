#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::Log {

// Every line the agent logs begins with this.
inline constexpr std::string_view prefix = "[Quorvel] ";

// Fills each "%@" of the format with the next value, in order.
std::string format(std::string_view format, std::initializer_list<std::string_view> values);

// Formats one line, puts the prefix before it and hands it to the sink.
void write(std::string_view format, std::initializer_list<std::string_view> values = {});

// Writes one finished line to standard error, whole, even when several threads log at once.
void writeToStandardError(std::string_view line);

// Where finished lines go: standard error until an executable installs the system log.
using Sink = void (*)(std::string_view line);
void setSink(Sink sink);

} // namespace quorvel::Log
