#include "media/DecoderProtocol.h"
#include "media/decoder/ImageCodec.h"
#include "media/decoder/MediaCodec.h"

#include <cstdint>
#include <string>

using namespace quorvel;

// What the decoder process does with a picture, a sound or a video someone sent: the first byte picks the
// request (dimensions, JPEG, square picture, sound, poster, video), the rest is the file. Whatever the
// bytes, the decoder answers; within limits small enough that a fuzzer's run stays short.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    DecoderProtocol::Request request;
    request.operation = static_cast<DecoderProtocol::Operation>(1 + data[0] % 6);
    request.size = 64;
    request.quality = 0.5;
    request.limits = {.maxPixels = 4'000'000, .maxSide = 4096, .maxDurationSeconds = 20};
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (MediaCodec::handles(request.operation))
        MediaCodec::handle(request, bytes);
    else
        ImageCodec::handle(request, bytes);
    return 0;
}
