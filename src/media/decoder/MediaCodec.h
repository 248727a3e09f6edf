#pragma once

#include "media/DecoderProtocol.h"

#include <string>

// The decoder process's side of sound and video, with FFmpeg's libraries, on bytes it was handed: only
// the decoder links it.
namespace quorvel::MediaCodec {

// Starts the libraries once.
bool start();

// Whether the operation is one of sound or video.
bool handles(DecoderProtocol::Operation operation);

// A sound as a format every browser plays (Opus remuxed into Ogg, AAC into M4A, anything else re-encoded
// to Opus in Ogg), a video's first frame as an upright JPEG, or a video re-encoded for browsers at most
// `size` pixels on its shorter side. Refused from the header when its length or its picture is over the
// request's limits; not a sound or video this reads: an empty answer.
DecoderProtocol::Response handle(const DecoderProtocol::Request& request, const std::string& bytes);

} // namespace quorvel::MediaCodec
