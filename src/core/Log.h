#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::Log {

// Fills each "%@" of the format with the next value, in order.
std::string format(std::string_view format, std::initializer_list<std::string_view> values);

// Formats and writes one line to the system log. Formats begin with "[Quorvel] ".
void write(std::string_view format, std::initializer_list<std::string_view> values = {});

} // namespace quorvel::Log
