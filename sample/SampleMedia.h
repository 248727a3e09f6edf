#pragma once

#include <optional>
#include <string_view>

namespace quorvel::sample {

// The bytes of a file of sample/media ("voice-message.caf", "clip-hevc.mov"), built into the sample
// writers.
std::optional<std::string_view> sampleMedia(std::string_view name);

} // namespace quorvel::sample
