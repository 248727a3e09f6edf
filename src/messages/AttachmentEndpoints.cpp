#include "messages/AttachmentEndpoints.h"

#include "base/Text.h"
#include "http/ByteRange.h"
#include "media/ImageTranscoder.h"
#include "messages/ChatDatabase.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quorvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* numericIdText = "attachment id must be numeric";
constexpr const char* unreadableText = "attachment file could not be read (it may be iCloud-offloaded)";
constexpr const char* octetStream = "application/octet-stream";
constexpr uint64_t largeFileBytes = 524288;
constexpr int64_t defaultMaxDimension = 1600;
constexpr double conversionQuality = 0.82;

// Links written by hand may carry one leading "+".
std::optional<int64_t> parseId(std::string_view text) {
    return Text::parseSignedInt64(text);
}

// Names and types come from other people's messages: control characters would break the response head
// open, and a double quote the quoted file name.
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

std::string withoutExtension(const std::string& name) {
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string extensionOf(const std::string& name) {
    size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? "" : Text::asciiLowercased(name.substr(dot + 1));
}

// Requests of one peer share its part of the decoders.
ImageTranscoder::Requester requesterOf(const HTTPRequest& request) {
    return {.client = request.peer};
}

std::optional<uint64_t> fileSize(const std::string& path) {
    std::error_code error;
    uint64_t size = fs::file_size(path, error);
    if (error)
        return std::nullopt;
    return size;
}

// A regular file whose first byte can be read. Offloaded files are listed but give no bytes, and a
// directory or a pipe in the file's place must not be handed to the writer.
bool readable(const std::string& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return false;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    char byte;
    return file.read(&byte, 1) || file.eof();
}

// A conversion that could not be made (no decoder, one that died or ran out of time) serves the file as
// it is; only a picture refused by the limits is refused to the client. The decoders log their failures.
template <typename T> Result<std::optional<T>> orUnconverted(Result<std::optional<T>> made) {
    if (!made && made.error().code() == std::error_code(int(ImageTranscoder::Failure::decoderFailed),
                                                        ImageTranscoder::failureCategory()))
        return std::optional<T>();
    return made;
}

// The conversion policy; absent when the file is to be served as it is.
Result<std::optional<HTTPResponse>> converted(ImageTranscoder& transcoder, const HTTPRequest& request,
                                              const AttachmentFile& file, std::optional<uint64_t> size) {
    std::string mimeType = Text::asciiLowercased(file.mimeType.value_or(""));
    bool eligible = file.mimeType ? ImageTranscoder::isTranscodableType(mimeType)
                                  : ImageTranscoder::isTranscodableExtension(extensionOf(file.filename));
    using Answer = std::optional<HTTPResponse>;
    if (!eligible)
        return Answer();
    int64_t maxDimension = intQuery(request, "max_dimension").value_or(defaultMaxDimension);
    if (ImageTranscoder::isUniversallyDecodable(mimeType) && !(size && *size > largeFileBytes)) {
        auto dimensions = orUnconverted(transcoder.dimensions(file.url, requesterOf(request)));
        if (!dimensions)
            return dimensions.error();
        if (*dimensions && std::max((*dimensions)->width, (*dimensions)->height) <= maxDimension)
            return Answer();
    }
    auto bytes =
        orUnconverted(transcoder.jpeg(file.url, maxDimension, conversionQuality, requesterOf(request)));
    if (!bytes)
        return bytes.error();
    if (!*bytes)
        return Answer();
    HTTPResponse response;
    response.headers["Content-Type"] = "image/jpeg";
    response.headers["Content-Disposition"] = disposition(withoutExtension(file.filename) + ".jpg");
    response.body = std::move(**bytes);
    return Answer(std::move(response));
}

Result<HTTPResponse> unconverted(const HTTPRequest& request, const AttachmentFile& file) {
    auto size = fileSize(file.url);
    if (!size || !readable(file.url))
        return Error::storage(unreadableText);
    HTTPResponse response;
    response.headers["Accept-Ranges"] = "bytes";
    // The file's size and modification time: a client resuming a download knows the bytes it holds are
    // still those of this file.
    std::string etag;
    {
        std::error_code error;
        auto modified = fs::last_write_time(file.url, error);
        char text[64];
        std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(*size),
                      error ? 0ULL : static_cast<unsigned long long>(modified.time_since_epoch().count()));
        etag = text;
    }
    response.headers["ETag"] = etag;
    std::optional<std::string> rangeHeader = request.header("range");
    if (!ByteRange::rangeAllowed(request.header("if-range"), etag))
        rangeHeader.reset();
    auto range = ByteRange::resolve(rangeHeader, *size);
    if (range.kind == ByteRange::Resolved::Kind::unsatisfiable) {
        response.status = 416;
        response.headers["Content-Range"] = "bytes */" + std::to_string(*size);
        return response;
    }
    std::string type = headerSafe(file.mimeType.value_or(""), false);
    response.headers["Content-Type"] = type.empty() ? octetStream : type;
    response.headers["Content-Disposition"] = disposition(file.filename);
    if (range.kind == ByteRange::Resolved::Kind::partial) {
        response.status = 206;
        response.headers["Content-Range"] = "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.first + range.length - 1) + "/" +
                                            std::to_string(*size);
        response.file = HTTPResponse::FileBody{file.url, range.first, range.length};
    } else {
        response.file = HTTPResponse::FileBody{file.url, 0, *size};
    }
    return response;
}

} // namespace

void addAttachmentEndpoints(Router& router, ChatDatabase& database, ImageTranscoder& transcoder,
                            std::string homeDirectory) {
    router.add("GET", "attachments/{id}",
               [&database, &transcoder, home = std::move(homeDirectory)](
                   const HTTPRequest& request, const Router::Captures& captures) -> Result<HTTPResponse> {
                   auto id = parseId(captures.at("id"));
                   if (!id)
                       return Error::badInput(numericIdText);
                   auto file = database.attachmentFile(*id, home);
                   if (!file)
                       return file.error();
                   if (!*file)
                       return Error::notFound("attachment " + std::to_string(*id));
                   auto format = request.queryValue("format");
                   if (format && Text::asciiLowercased(*format) == "jpeg") {
                       auto response = converted(transcoder, request, **file, fileSize((*file)->url));
                       if (!response)
                           return response.error();
                       if (*response)
                           return std::move(**response);
                   }
                   return unconverted(request, **file);
               });
}

} // namespace quorvel
