#pragma once

#include "media/DecoderProtocol.h"

#include <cstdint>
#include <optional>
#include <string>

// The decoder process's side of the transcoder: every decode and encode, on bytes it was handed, with the
// image library. Only the decoder links it.
namespace quorvel::ImageCodec {

// Starts the image library once; false when it cannot run.
bool start();

// Dimensions, a JPEG or a square picture of `bytes`, as the request asks. A picture over the request's
// limits is refused from its header, before any pixel is decoded.
DecoderProtocol::Response handle(const DecoderProtocol::Request& request, const std::string& bytes);

// Packed 8-bit RGB pixels (a video's frame) turned by `quarterTurns` clockwise, fitted within box × box
// and encoded as JPEG of `quality` (1 to 100).
std::optional<std::string> encodeRGB(const uint8_t* pixels, int stride, int width, int height,
                                     int quarterTurns, int64_t box, int quality);

} // namespace quorvel::ImageCodec
