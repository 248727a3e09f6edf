#pragma once

#include <string_view>

namespace quorvel::platform {

// Writes one finished diagnostic line to the system log (stderr on Linux, where the journal collects it).
void systemLog(std::string_view line);

} // namespace quorvel::platform
