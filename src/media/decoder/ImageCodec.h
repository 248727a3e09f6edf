#pragma once

#include "media/DecoderProtocol.h"

#include <string>

// The decoder process's side of the transcoder: every decode and encode, on bytes it was handed, with the
// image library. Only the decoder links it.
namespace quorvel::ImageCodec {

// Starts the image library once; false when it cannot run.
bool start();

// Dimensions, a JPEG or a square picture of `bytes`, as the request asks. A picture over the request's
// limits is refused from its header, before any pixel is decoded.
DecoderProtocol::Response handle(const DecoderProtocol::Request& request, const std::string& bytes);

} // namespace quorvel::ImageCodec
