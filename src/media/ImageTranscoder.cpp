/*
 * Turns a request for an image's size, a JPEG or a square picture into one decoder message, and
 * the decoder's response into a result. Each operation fills in a request and passes it to `run`,
 * which adds the limits fixed at construction, attaches the image as bytes or as an open
 * descriptor, and sends it through the pool. The outcome is a value, an empty optional for
 * something that is not a readable image, or an error in this class's own category; the operations
 * hand the last two on unchanged.
 */
#include "media/ImageTranscoder.h"

#include "platform/ChildChannel.h"

#include <algorithm>
#include <limits>

namespace quorvel {

namespace {

// Compares exactly, case included: "image/JPEG" is not found, so callers lower-case the value
// first.
template <size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

class FailureCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "image"; }
    std::string message(int code) const override {
        return code == int(ImageTranscoder::Failure::tooLarge) ? "the image is too large"
                                                               : "the image decoder failed";
    }
};

} // namespace

const std::error_category& ImageTranscoder::failureCategory() {
    // Error codes compare their categories by address, so every error has to refer to this one
    // object.
    static const FailureCategory category;
    return category;
}

bool ImageTranscoder::isTranscodableType(std::string_view mimeType) {
    return contains(transcodableTypes, mimeType);
}
bool ImageTranscoder::isUniversallyDecodable(std::string_view mimeType) {
    return contains(universallyDecodable, mimeType);
}
bool ImageTranscoder::isTranscodableExtension(std::string_view extension) {
    return contains(transcodableExtensions, extension);
}

// The megapixels are clamped before the multiplication, which keeps the product near 2.1e15 at
// most, well within 64 bits. A limit of 0 becomes 1 megapixel, that is 1,000,000 pixels.
ImageTranscoder::ImageTranscoder(DecoderPool::Options decoders, Limits limits)
    : m_decoders(std::move(decoders)), m_limits{std::clamp<int64_t>(limits.maxMegapixels, 1,
                                                                    std::numeric_limits<int32_t>::max()) *
                                                    1'000'000,
                                                std::max<int64_t>(limits.maxSide, 1)} {}

Result<std::optional<DecoderProtocol::Response>> ImageTranscoder::run(DecoderProtocol::Request request,
                                                                      const ImageSource& source) {
    using Answer = std::optional<DecoderProtocol::Response>;
    request.limits = m_limits;
    platform::Descriptor file;
    if (source.inMemory()) {
        request.bytes = source.content();
    } else {
        // The agent opens the file; the decoder only ever sees the descriptor. A file that cannot be opened
        // is not a readable image.
        auto opened = platform::openForReading(source.content());
        if (!opened)
            return Answer();
        // Moved to the outer variable so that the descriptor stays open until the pool has
        // answered.
        file = std::move(*opened);
        request.sourceIsDescriptor = true;
    }
    auto response = m_decoders.run(request, source.inMemory() ? nullptr : &file);
    if (!response)
        return Error(Error::Kind::unavailable, response.error().description(),
                     std::error_code(int(Failure::decoderFailed), failureCategory()));
    switch (response->status) {
    case DecoderProtocol::Status::ok:
        return Answer(std::move(*response));
    case DecoderProtocol::Status::tooLarge:
        // `detail` is a phrase that completes the sentence: "The picture is 20000 × 10 pixels,
        // over the limit of 16384 pixels a side."
        return Error(Error::Kind::badInput, "The picture is " + response->detail + ".",
                     std::error_code(int(Failure::tooLarge), failureCategory()))
            .named(tooLargeReason);
    case DecoderProtocol::Status::notAnImage:
        break;
    }
    return Answer();
}

Result<std::optional<ImageTranscoder::Dimensions>> ImageTranscoder::dimensions(const std::string& path) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::dimensions;
    auto answer = run(std::move(request), ImageSource::file(path));
    if (!answer)
        return answer.error();
    // Two layers: the result has been checked for an error above, and the optional inside it is
    // empty for an unreadable image.
    if (!*answer)
        return std::optional<Dimensions>();
    return std::optional<Dimensions>(Dimensions{(*answer)->width, (*answer)->height});
}

Result<std::optional<std::string>> ImageTranscoder::jpeg(const std::string& path, int64_t maxDimension,
                                                         double quality) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::jpeg;
    // Size and quality go out as given; the decoder does the clamping.
    request.size = maxDimension;
    request.quality = quality;
    auto answer = run(std::move(request), ImageSource::file(path));
    if (!answer)
        return answer.error();
    if (!*answer)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move((*answer)->bytes));
}

Result<std::optional<ImageTranscoder::EncodedImage>> ImageTranscoder::avatar(const ImageSource& source,
                                                                             int64_t size) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::avatar;
    request.size = size;
    auto answer = run(std::move(request), source);
    if (!answer)
        return answer.error();
    if (!*answer)
        return std::optional<EncodedImage>();
    // The decoder picks the type by transparency, so it has to travel with the bytes.
    return std::optional<EncodedImage>(
        EncodedImage{std::move((*answer)->bytes), std::move((*answer)->mimeType)});
}

} // namespace quorvel
