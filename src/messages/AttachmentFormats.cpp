#include "messages/AttachmentFormats.h"

#include "api/Router.h"
#include "base/Text.h"
#include "http/ByteRange.h"
#include "media/ImageTranscoder.h"
#include "media/MediaConversions.h"

#include <algorithm>
#include <filesystem>
#include <span>

namespace quorvel::AttachmentFormats {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t largeFileBytes = 524288;
constexpr int64_t defaultMaxDimension = 1600;
constexpr double conversionQuality = 0.82;

std::string withoutExtension(const std::string& name) {
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string extensionOf(const std::string& name) {
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? "" : Text::asciiLowercased(name.substr(dot + 1));
}

std::optional<uint64_t> fileSize(const std::string& path) {
    std::error_code error;
    uint64_t size = fs::file_size(path, error);
    if (error)
        return std::nullopt;
    return size;
}

// Requests of one peer share its part of the decoders.
ImageTranscoder::Requester requesterOf(const HTTPRequest& request) {
    return {.client = request.peer};
}

// A conversion that could not be made (no decoder, one that died or ran out of time) serves the file as
// it is; only a picture refused by the limits is refused to the client. The decoders log their failures.
template <typename T> Result<std::optional<T>> orUnconverted(Result<std::optional<T>> made) {
    if (!made && made.error().code() == std::error_code(int(ImageTranscoder::Failure::decoderFailed),
                                                        ImageTranscoder::failureCategory()))
        return std::optional<T>();
    return made;
}

bool matchesTag(const std::optional<std::string>& ifNoneMatch, const std::string& etag) {
    if (!ifNoneMatch || etag.empty())
        return false;
    if (Text::trimmed(*ifNoneMatch) == "*")
        return true;
    size_t at = 0;
    std::string_view list = *ifNoneMatch;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string_view item =
            trimOptionalWhitespace(list.substr(at, comma == std::string_view::npos ? list.npos : comma - at));
        if (item.substr(0, 2) == "W/")
            item.remove_prefix(2);
        if (item == etag)
            return true;
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return false;
}

// The answer of a conversion: its kept file (ranges and all), or its bytes; 304 for a client that has it.
HTTPResponse madeAnswer(const HTTPRequest& request, MediaConversions::Made made, const std::string& name) {
    HTTPResponse response;
    if (matchesTag(request.header("if-none-match"), made.etag)) {
        response.status = 304;
        response.headers["ETag"] = made.etag;
        return response;
    }
    if (made.file) {
        response = fileAnswer(request, *made.file, made.length, made.etag);
    } else {
        response.body = std::move(made.bytes);
        if (!made.etag.empty())
            response.headers["ETag"] = made.etag;
    }
    if (response.status != 416) {
        response.headers["Content-Type"] = made.mimeType;
        response.headers["Content-Disposition"] = disposition(name);
    }
    if (made.durationSeconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", *made.durationSeconds);
        response.headers["X-Content-Duration"] = text;
    }
    return response;
}

} // namespace

Result<std::optional<MediaConversions::Made>> pictureAsJPEG(MediaConversions& conversions,
                                                            const AttachmentFile& file, int64_t maxDimension,
                                                            const ImageTranscoder::Requester& requester) {
    std::string mimeType = Text::asciiLowercased(file.mimeType.value_or(""));
    bool eligible = file.mimeType ? ImageTranscoder::isTranscodableType(mimeType)
                                  : ImageTranscoder::isTranscodableExtension(extensionOf(file.filename));
    using Made = std::optional<MediaConversions::Made>;
    if (!eligible)
        return Made();
    auto size = fileSize(file.url);
    if (ImageTranscoder::isUniversallyDecodable(mimeType) && !(size && *size > largeFileBytes)) {
        auto dimensions = orUnconverted(conversions.transcoder().dimensions(file.url, requester));
        if (!dimensions)
            return dimensions.error();
        if (*dimensions && std::max((*dimensions)->width, (*dimensions)->height) <= maxDimension)
            return Made();
    }
    return orUnconverted(conversions.jpeg(file.url, maxDimension, conversionQuality, requester));
}

namespace {

// ?format=jpeg.
Result<std::optional<HTTPResponse>> jpeg(MediaConversions& conversions, const HTTPRequest& request,
                                         const AttachmentFile& file) {
    using Answer = std::optional<HTTPResponse>;
    int64_t maxDimension = intQuery(request, "max_dimension").value_or(defaultMaxDimension);
    auto made = pictureAsJPEG(conversions, file, maxDimension, requesterOf(request));
    if (!made)
        return made.error();
    if (!*made)
        return Answer();
    return Answer(madeAnswer(request, std::move(**made), withoutExtension(file.filename) + ".jpg"));
}

// Sound and video are told by their type, or without one by their file name's extension.
constexpr std::string_view soundExtensions[] = {"caf", "amr", "m4a",  "mp3",  "wav",
                                                "aac", "ogg", "opus", "flac", "aiff"};
constexpr std::string_view videoExtensions[] = {"mov", "mp4", "m4v", "3gp", "webm", "avi", "mkv"};

bool isKind(const AttachmentFile& file, std::string_view prefix,
            std::span<const std::string_view> extensions) {
    if (file.mimeType)
        return Text::asciiLowercased(*file.mimeType).rfind(prefix, 0) == 0;
    std::string extension = extensionOf(file.filename);
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// ?format=audio, ?format=poster, ?format=video: sound for any browser, a video's first frame, a video
// any browser plays. A video's sound can be asked for too.
Result<std::optional<HTTPResponse>> media(MediaConversions& conversions, const HTTPRequest& request,
                                          const AttachmentFile& file, const std::string& format) {
    using Answer = std::optional<HTTPResponse>;
    bool sound = isKind(file, "audio/", soundExtensions);
    bool moving = isKind(file, "video/", videoExtensions);
    Result<std::optional<MediaConversions::Made>> made = std::optional<MediaConversions::Made>();
    std::string name = withoutExtension(file.filename);
    if (format == "audio" && (sound || moving)) {
        made = orUnconverted(conversions.audio(file.url, requesterOf(request)));
    } else if (format == "poster" && moving) {
        made = orUnconverted(
            conversions.poster(file.url, intQuery(request, "max_dimension").value_or(defaultMaxDimension),
                               requesterOf(request)));
        name += ".jpg";
    } else if (format == "video" && moving) {
        made = orUnconverted(conversions.video(file.url, intQuery(request, "max_dimension").value_or(720),
                                               requesterOf(request)));
    } else {
        return Answer();
    }
    if (!made)
        return made.error();
    if (!*made)
        return Answer();
    if (format != "poster") {
        const std::string& type = (*made)->mimeType;
        name += type == "audio/ogg"    ? ".ogg"
                : type == "audio/mp4"  ? ".m4a"
                : type == "video/webm" ? ".webm"
                                       : ".mp4";
    }
    return Answer(madeAnswer(request, std::move(**made), name));
}

} // namespace

std::string headerSafe(std::string_view text, bool dropQuotes) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (dropQuotes && c == '"'))
            continue;
        out.push_back(c);
    }
    return out;
}

std::string disposition(std::string_view name) {
    return "inline; filename=\"" + headerSafe(name, true) + "\"";
}

HTTPResponse fileAnswer(const HTTPRequest& request, const std::string& path, uint64_t size,
                        const std::string& etag) {
    HTTPResponse response;
    response.headers["Accept-Ranges"] = "bytes";
    response.headers["ETag"] = etag;
    std::optional<std::string> rangeHeader = request.header("range");
    if (!ByteRange::rangeAllowed(request.header("if-range"), etag))
        rangeHeader.reset();
    auto range = ByteRange::resolve(rangeHeader, size);
    if (range.kind == ByteRange::Resolved::Kind::unsatisfiable) {
        response.status = 416;
        response.headers["Content-Range"] = "bytes */" + std::to_string(size);
        return response;
    }
    if (range.kind == ByteRange::Resolved::Kind::partial) {
        response.status = 206;
        response.headers["Content-Range"] = "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.first + range.length - 1) + "/" +
                                            std::to_string(size);
        response.file = HTTPResponse::FileBody{path, range.first, range.length};
    } else {
        response.file = HTTPResponse::FileBody{path, 0, size};
    }
    return response;
}

Result<std::optional<HTTPResponse>> answer(MediaConversions& conversions, const HTTPRequest& request,
                                           const AttachmentFile& file) {
    auto format = request.queryValue("format");
    if (!format)
        return std::optional<HTTPResponse>();
    std::string asked = Text::asciiLowercased(*format);
    if (asked == "jpeg")
        return jpeg(conversions, request, file);
    if (asked == "audio" || asked == "poster" || asked == "video")
        return media(conversions, request, file, asked);
    return std::optional<HTTPResponse>();
}

} // namespace quorvel::AttachmentFormats
