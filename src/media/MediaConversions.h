#pragma once

#include "base/Result.h"
#include "media/ConversionCache.h"
#include "media/ImageTranscoder.h"

#include <optional>
#include <string>

namespace quorvel {

// The conversions an attachment can be asked for, each made once by the decoders and then kept in the
// cache for every later view and client.
class MediaConversions {
public:
    // `cache` may be absent: every conversion is then made afresh.
    MediaConversions(ImageTranscoder& transcoder, ConversionCache* cache);

    struct Made {
        // The kept file, or, when it could not be kept, the bytes themselves.
        std::optional<std::string> file;
        std::string bytes;
        uint64_t length = 0;
        std::string mimeType;
        std::string etag;
        std::optional<double> durationSeconds;
    };
    using Requester = ImageTranscoder::Requester;

    // The picture upright as JPEG of at most `maxDimension` pixels a side. Empty when the file is not a
    // picture the decoder reads.
    Result<std::optional<Made>> jpeg(const std::string& path, int64_t maxDimension, double quality,
                                     const Requester& requester = {});
    // Whether that JPEG is kept already.
    bool hasJPEG(const std::string& path, int64_t maxDimension);

    // A sound as a form every current browser plays (Ogg Opus or M4A), with its length.
    Result<std::optional<Made>> audio(const std::string& path, const Requester& requester = {});
    // A video's first frame, upright, as JPEG of at most `maxDimension` pixels a side.
    Result<std::optional<Made>> poster(const std::string& path, int64_t maxDimension,
                                       const Requester& requester = {});
    // A video re-encoded for browsers, its shorter side at most `shortSide` pixels (at most 720).
    Result<std::optional<Made>> video(const std::string& path, int64_t shortSide,
                                      const Requester& requester = {});

    ImageTranscoder& transcoder() { return m_transcoder; }

private:
    Result<std::optional<Made>> made(const std::string& path, const std::string& format, int64_t asked,
                                     DecoderProtocol::Request request, const Requester& requester);

    ImageTranscoder& m_transcoder;
    ConversionCache* m_cache;
};

} // namespace quorvel
