/*
 * Turns picture requests into calls on the decoder pool and translates what comes back into
 * results, empty answers or errors with this category's codes. The dimension, JPEG and avatar
 * operations fill in a request and pass it to run, which sets the limits, opens a file source and
 * looks for a remembered failure before it asks a decoder. A failure that belongs to the file is
 * stored under its path, version and request parameters, so a changed file or a different request
 * is tried afresh. Pictures held in memory skip that store altogether.
 */
#include "media/ImageTranscoder.h"

#include "platform/ChildChannel.h"

#include <algorithm>
#include <limits>

namespace quorvel {

namespace {

// An exact, case-sensitive match: "image/JPEG" or a type with parameters after it is not found, so
// callers pass the bare lower-case form.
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

// Error categories compare by address, so every code made here must refer to this one static
// instance.
const std::error_category& ImageTranscoder::failureCategory() {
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

// Megapixels become pixels here: 100 gives 100,000,000. Clamping comes before the multiplication,
// so even the largest accepted value, about 2.1 billion megapixels, stays within 64 bits. Zero or
// negative limits become one megapixel and a side of one pixel.
ImageTranscoder::ImageTranscoder(DecoderPool::Options decoders, Limits limits)
    : m_decoders(std::move(decoders)), m_limits{std::clamp<int64_t>(limits.maxMegapixels, 1,
                                                                    std::numeric_limits<int32_t>::max()) *
                                                    1'000'000,
                                                std::max<int64_t>(limits.maxSide, 1)} {}

namespace {

// What identifies a request among the conversions of one file.
std::string requestKey(const DecoderProtocol::Request& request) {
    // A JPEG request of size 1024 and quality 0.8 under the default limits gives its operation
    // number followed by "/1024/0.800000/100000000/16384". The limits take part because a picture
    // refused under one limit may pass under another.
    return std::to_string(int(request.operation)) + "/" + std::to_string(request.size) + "/" +
           std::to_string(request.quality) + "/" + std::to_string(request.limits.maxPixels) + "/" +
           std::to_string(request.limits.maxSide);
}

// Failures that are the file's own, worth remembering: not those of a decoder that is missing, could
// not start or was being stopped.
bool isTheFilesFault(const Error& error) {
    using F = DecoderPool::Failure;
    // Values are only meaningful within their category, so an error from elsewhere is ruled out
    // before its number is read as a pool failure.
    if (error.code().category() != DecoderPool::failureCategory())
        return false;
    auto kind = static_cast<F>(error.code().value());
    return kind == F::died || kind == F::timedOut || kind == F::nonsense;
}

} // namespace

Result<std::optional<DecoderProtocol::Response>> ImageTranscoder::run(DecoderProtocol::Request request,
                                                                      const ImageSource& source,
                                                                      const Requester& requester) {
    using Answer = std::optional<DecoderProtocol::Response>;
    // Replaces whatever limits the caller set, and has to come before the key is built, since
    // requestKey reads them.
    request.limits = m_limits;
    platform::Descriptor file;
    std::optional<FailedConversions::Key> key;
    if (source.inMemory()) {
        request.bytes = source.content();
    } else {
        // The agent opens the file; the decoder only ever sees the descriptor. A file that cannot be opened
        // is not a readable image.
        auto opened = platform::openForReading(source.content());
        if (!opened)
            return Answer();
        file = std::move(*opened);
        request.sourceIsDescriptor = true;
        // The version is read from the open descriptor, not the path, so it describes the very
        // file the decoder will get even if the path is replaced meanwhile. Without a version
        // there is no key, and the outcome is neither looked up nor remembered.
        if (auto version = platform::fileVersion(file))
            key = FailedConversions::Key{source.content(), version->size, version->modifiedNanoseconds,
                                         requestKey(request)};
    }
    if (key)
        if (auto remembered = m_failed.find(*key)) {
            // Two levels of optional: the outer says whether anything is remembered, the inner
            // holds the error to repeat or, when empty, means the file was not a readable image.
            if (*remembered)
                return **remembered;
            return Answer();
        }
    auto remember = [&](FailedConversions::Outcome outcome) {
        if (key)
            m_failed.remember(*key, std::move(outcome));
    };
    auto response = m_decoders.run(request, source.inMemory() ? nullptr : &file, requester);
    if (!response) {
        // The caller sees one code for every pool failure, with the pool's own description kept.
        // The test below must look at the original error, because this new one carries the image
        // category and would never match.
        Error failed(Error::Kind::unavailable, response.error().description(),
                     std::error_code(int(Failure::decoderFailed), failureCategory()));
        if (isTheFilesFault(response.error()))
            remember(failed);
        return failed;
    }
    switch (response->status) {
    case DecoderProtocol::Status::ok:
        return Answer(std::move(*response));
    case DecoderProtocol::Status::tooLarge: {
        // The decoder's detail completes the sentence, as in "The picture is 20000 × 100 pixels,
        // over the limit of 16384 pixels a side."
        Error refused = Error(Error::Kind::badInput, "The picture is " + response->detail + ".",
                              std::error_code(int(Failure::tooLarge), failureCategory()))
                            .named(tooLargeReason);
        remember(refused);
        return refused;
    }
    case DecoderProtocol::Status::notAnImage:
        break;
    }
    // Reached only for a file the decoder did not recognise; the other statuses have returned by
    // now.
    remember(std::nullopt);
    return Answer();
}

Result<std::optional<ImageTranscoder::Dimensions>> ImageTranscoder::dimensions(const std::string& path,
                                                                               const Requester& requester) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::dimensions;
    auto answer = run(std::move(request), ImageSource::file(path), requester);
    if (!answer)
        return answer.error();
    if (!*answer)
        return std::optional<Dimensions>();
    return std::optional<Dimensions>(Dimensions{(*answer)->width, (*answer)->height});
}

Result<std::optional<std::string>> ImageTranscoder::jpeg(const std::string& path, int64_t maxDimension,
                                                         double quality, const Requester& requester) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::jpeg;
    // Size goes on as asked and is clamped in the decoder, so 10 and 32 yield the same picture but
    // count as separate requests among the remembered failures.
    request.size = maxDimension;
    request.quality = quality;
    auto answer = run(std::move(request), ImageSource::file(path), requester);
    if (!answer)
        return answer.error();
    if (!*answer)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move((*answer)->bytes));
}

Result<std::optional<ImageTranscoder::EncodedImage>>
ImageTranscoder::avatar(const ImageSource& source, int64_t size, const Requester& requester) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::avatar;
    request.size = size;
    // The one operation here that also takes bytes in memory; for those a failure is not
    // remembered, and the next call asks a decoder again.
    auto answer = run(std::move(request), source, requester);
    if (!answer)
        return answer.error();
    if (!*answer)
        return std::optional<EncodedImage>();
    return std::optional<EncodedImage>(
        EncodedImage{std::move((*answer)->bytes), std::move((*answer)->mimeType)});
}

} // namespace quorvel
