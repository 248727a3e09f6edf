/*
 * Serves converted attachments from the cache where it can and has the decoders make them
 * otherwise. Each public conversion describes its request and a cache format, and made does the
 * rest: it notes the file's version, looks in the cache, runs the transcoder, and stores the
 * result only if the version still holds. The answer then points to a kept file or carries the
 * bytes itself, so callers must handle both forms.
 */
#include "media/MediaConversions.h"

#include <algorithm>
#include <filesystem>

namespace quorvel {

namespace {

namespace fs = std::filesystem;

// The file's version as its attributes tell it now.
std::optional<ConversionCache::Key> keyOf(const std::string& path, const std::string& format, int64_t asked) {
    // The error_code overloads report a missing or unreadable file without throwing; the caller
    // then gets no key and works without the cache.
    std::error_code error;
    uint64_t size = fs::file_size(path, error);
    if (error)
        return std::nullopt;
    // The file clock's epoch depends on the implementation, so this number serves to tell versions
    // apart and is not a Unix time.
    auto modified = fs::last_write_time(path, error);
    if (error)
        return std::nullopt;
    return ConversionCache::Key{
        path, size,
        static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count()),
        format, asked};
}

// Leaves bytes empty: the content is in the file, and length comes from the entry.
MediaConversions::Made fromEntry(ConversionCache::Entry entry) {
    MediaConversions::Made made;
    made.file = std::move(entry.file);
    made.length = entry.bytes;
    made.mimeType = std::move(entry.mimeType);
    made.etag = std::move(entry.etag);
    made.durationSeconds = entry.durationSeconds;
    return made;
}

} // namespace

// Neither object is owned; both must outlive this one.
MediaConversions::MediaConversions(ImageTranscoder& transcoder, ConversionCache* cache)
    : m_transcoder(transcoder), m_cache(cache) {}

Result<std::optional<MediaConversions::Made>> MediaConversions::made(const std::string& path,
                                                                     const std::string& format, int64_t asked,
                                                                     DecoderProtocol::Request request,
                                                                     const Requester& requester) {
    // Taken before the decoder runs, so that a change to the file during a long conversion shows
    // up in the comparison afterwards.
    auto key = keyOf(path, format, asked);
    if (m_cache && key)
        if (auto kept = m_cache->find(*key))
            return std::optional<Made>(fromEntry(std::move(*kept)));
    auto answer = m_transcoder.run(std::move(request), ImageTranscoder::ImageSource::file(path), requester);
    if (!answer)
        return answer.error();
    if (!*answer)
        return std::optional<Made>();
    DecoderProtocol::Response& response = **answer;
    std::optional<double> duration;
    // 2500 milliseconds become 2.5 seconds; zero, as for a still picture, leaves the duration
    // absent instead of claiming a length of nothing.
    if (response.durationMilliseconds > 0)
        duration = static_cast<double>(response.durationMilliseconds) / 1000.0;
    // Kept only when the file is still the version it was made from.
    auto after = keyOf(path, format, asked);
    // If the file grew from 4000 to 5000 bytes meanwhile, the result may show the new content, and
    // storing it under the old key would mislabel it. Requiring both keys also makes it valid to
    // dereference the first one below.
    bool unchanged =
        key && after && after->size == key->size && after->modifiedNanoseconds == key->modifiedNanoseconds;
    // A store that yields no entry is not an error: the response is still whole and is handed over
    // in memory below.
    if (m_cache && unchanged)
        if (auto kept = m_cache->store(*key, response.bytes, response.mimeType, duration))
            return std::optional<Made>(fromEntry(std::move(*kept)));
    Made made;
    // Read before the move on the next line, which leaves the string's contents unspecified.
    made.length = response.bytes.size();
    made.bytes = std::move(response.bytes);
    made.mimeType = std::move(response.mimeType);
    // Without a key the etag stays empty.
    if (key)
        made.etag = ConversionCache::etagOf(*key);
    made.durationSeconds = duration;
    return std::optional<Made>(std::move(made));
}

Result<std::optional<MediaConversions::Made>> MediaConversions::jpeg(const std::string& path,
                                                                     int64_t maxDimension, double quality,
                                                                     const Requester& requester) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::jpeg;
    request.size = maxDimension;
    request.quality = quality;
    return made(path, "jpeg", maxDimension, std::move(request), requester);
}

// Sound has no size to choose, so zero is the fixed value in the key and each version of a file
// has a single audio entry.
Result<std::optional<MediaConversions::Made>> MediaConversions::audio(const std::string& path,
                                                                      const Requester& requester) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::audio;
    return made(path, "audio", 0, std::move(request), requester);
}

Result<std::optional<MediaConversions::Made>>
MediaConversions::poster(const std::string& path, int64_t maxDimension, const Requester& requester) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::poster;
    request.size = maxDimension;
    // The format name keeps this apart from a "jpeg" entry of the same path and size.
    return made(path, "poster", maxDimension, std::move(request), requester);
}

Result<std::optional<MediaConversions::Made>>
MediaConversions::video(const std::string& path, int64_t shortSide, const Requester& requester) {
    DecoderProtocol::Request request;
    request.operation = DecoderProtocol::Operation::video;
    // Clamped before it enters the key, so requests for 720 and 1080 share one entry, and 100 is
    // treated as 144.
    request.size = std::clamp<int64_t>(shortSide, 144, 720);
    return made(path, "video", request.size, std::move(request), requester);
}

// Must build the same key as jpeg does, with the same format name and unclamped dimension, or it
// would miss entries that exist. False when there is no cache or the file's attributes cannot be
// read; no conversion is started.
bool MediaConversions::hasJPEG(const std::string& path, int64_t maxDimension) {
    auto key = keyOf(path, "jpeg", maxDimension);
    return m_cache && key && m_cache->find(*key);
}

} // namespace quorvel
