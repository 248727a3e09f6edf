#pragma once

#include "base/Result.h"
#include "media/DecoderPool.h"
#include "media/FailedConversions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

// Dimensions, JPEG conversions and square pictures, all made by the decoder processes: the agent opens the
// files and hands them over, and never decodes a picture itself.
class ImageTranscoder {
public:
    // MIME types the attachment endpoint converts to JPEG on request.
    static constexpr std::array<std::string_view, 8> transcodableTypes{
        "image/heic", "image/heif", "image/jpeg", "image/png",
        "image/tiff", "image/bmp",  "image/webp", "image/avif"};
    // MIME types every client shows as they are.
    static constexpr std::array<std::string_view, 4> universallyDecodable{"image/jpeg", "image/png",
                                                                          "image/gif", "image/bmp"};
    // File-name extensions (lower case) that stand in for the types when an attachment has no MIME type.
    static constexpr std::array<std::string_view, 10> transcodableExtensions{
        "heic", "heif", "jpg", "jpeg", "png", "tiff", "tif", "bmp", "webp", "avif"};

    static bool isTranscodableType(std::string_view mimeType);
    static bool isUniversallyDecodable(std::string_view mimeType);
    static bool isTranscodableExtension(std::string_view extension);

    // Width and height in pixels, after the image's orientation is applied.
    struct Dimensions {
        int64_t width = 0;
        int64_t height = 0;
        bool operator==(const Dimensions&) const = default;
    };

    // An image to decode: a file, or encoded bytes in memory (address-book photos are blobs).
    class ImageSource {
    public:
        static ImageSource file(std::string path) { return ImageSource(std::move(path), false); }
        static ImageSource data(std::string bytes) { return ImageSource(std::move(bytes), true); }

        bool inMemory() const { return m_inMemory; }
        // The path, or the bytes.
        const std::string& content() const { return m_content; }

    private:
        ImageSource(std::string content, bool inMemory)
            : m_content(std::move(content)), m_inMemory(inMemory) {}
        std::string m_content;
        bool m_inMemory;
    };

    struct EncodedImage {
        std::string bytes;
        std::string mimeType;
    };

    // Why a picture was not made, beyond "not a readable image" (which is an empty answer): the codes of
    // the errors the operations fail with. A picture too large is the caller's bad input, named
    // `tooLargeReason`; a decoder that failed is unavailable.
    enum class Failure { tooLarge = 1, decoderFailed = 2 };
    static const std::error_category& failureCategory();
    static constexpr const char* tooLargeReason = "image_too_large";

    // Limits on every picture, checked from its header before decoding.
    struct Limits {
        int64_t maxMegapixels = 100;
        int64_t maxSide = 16384;
    };

    ImageTranscoder(DecoderPool::Options decoders, Limits limits);
    ImageTranscoder(const ImageTranscoder&) = delete;
    ImageTranscoder& operator=(const ImageTranscoder&) = delete;

    using Requester = DecoderPool::Requester;

    // Read from the header alone; no pixels are decoded. Empty when the file is not a readable image.
    Result<std::optional<Dimensions>> dimensions(const std::string& path, const Requester& requester = {});

    // The image upright, scaled down (never up) so that neither side exceeds `maxDimension` (clamped to
    // 32...8192), as JPEG of `quality` (clamped to 0.1...1.0). Empty when the file is not a readable image.
    Result<std::optional<std::string>> jpeg(const std::string& path, int64_t maxDimension, double quality,
                                            const Requester& requester = {});

    // A square contact picture of `size` pixels (clamped to 32...1024) from the centre of the image: PNG
    // when any pixel is transparent, JPEG otherwise.
    Result<std::optional<EncodedImage>> avatar(const ImageSource& source, int64_t size,
                                               const Requester& requester = {});

    // Any request of the decoder protocol on a file: the response when the decoder made something, empty
    // when the file is not something it reads. A file whose conversion failed (not readable, too large,
    // a decoder that died or ran out of time on it) answers the same again for a while without a decoder.
    Result<std::optional<DecoderProtocol::Response>>
    run(DecoderProtocol::Request request, const ImageSource& source, const Requester& requester = {});

    DecoderPool& decoders() { return m_decoders; }

private:
    DecoderPool m_decoders;
    const DecoderProtocol::Limits m_limits;
    FailedConversions m_failed;
};

} // namespace quorvel
