#include "messages/AttachmentEndpoints.h"

#include "base/Text.h"
#include "messages/AttachmentFormats.h"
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

// Links written by hand may carry one leading "+".
std::optional<int64_t> parseId(std::string_view text) {
    return Text::parseSignedInt64(text);
}

using AttachmentFormats::disposition;
using AttachmentFormats::headerSafe;

std::optional<uint64_t> fileSize(const std::string& path) {
    std::error_code error;
    // The overload with an error code does not throw; a missing file simply has no size.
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
    // An empty file fails the read but sets the end flag, so it counts as readable.
    return file.read(&byte, 1) || file.eof();
}

Result<HTTPResponse> unconverted(const HTTPRequest& request, const AttachmentFile& file) {
    auto size = fileSize(file.url);
    if (!size || !readable(file.url))
        return Error::storage(unreadableText);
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
    HTTPResponse response = AttachmentFormats::fileAnswer(request, file.url, *size, etag);
    if (response.status == 416)
        return response;
    std::string type = headerSafe(file.mimeType.value_or(""), false);
    response.headers["Content-Type"] = type.empty() ? octetStream : type;
    response.headers["Content-Disposition"] = disposition(file.filename);
    return response;
}

} // namespace

void addAttachmentEndpoints(Router& router, ChatDatabase& database, MediaConversions& conversions,
                            std::string homeDirectory) {
    router.add("GET", "attachments/{id}",
               [&database, &conversions, home = std::move(homeDirectory)](
                   const HTTPRequest& request, const Router::Captures& captures) -> Result<HTTPResponse> {
                   auto id = parseId(captures.at("id"));
                   if (!id)
                       return Error::badInput(numericIdText);
                   auto file = database.attachmentFile(*id, home);
                   if (!file)
                       return file.error();
                   if (!*file)
                       return Error::notFound("attachment " + std::to_string(*id));
                   auto converted = AttachmentFormats::answer(conversions, request, **file);
                   if (!converted)
                       return converted.error();
                   if (*converted)
                       return std::move(**converted);
                   return unconverted(request, **file);
               });
    // A sender's file: nothing in it may run in the agent's origin.
    router.confineAnswers("GET", "attachments/{id}");
}

} // namespace quorvel
