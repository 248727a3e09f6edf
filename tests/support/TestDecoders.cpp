/*
 * Points tests at the decoder executable the build names and shares one transcoder, made on first
 * use.
 */
#include "support/TestDecoders.h"

namespace quorvel::test {

DecoderPool::Options decoderOptions() {
    DecoderPool::Options options;
    options.executable = QUORVEL_DECODER_PATH;
    return options;
}

ImageTranscoder& transcoder() {
    static ImageTranscoder shared(decoderOptions(), ImageTranscoder::Limits{});
    return shared;
}

} // namespace quorvel::test
