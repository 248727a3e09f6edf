#pragma once

#include "media/ImageTranscoder.h"

namespace quorvel::test {

// The decoder the build made, with the agent's defaults.
DecoderPool::Options decoderOptions();
// One transcoder for the tests of a process that only need pictures made.
ImageTranscoder& transcoder();

} // namespace quorvel::test
