#pragma once

#include "base/Result.h"
#include "http/HTTPRequest.h"
#include "http/HTTPResponse.h"
#include "media/MediaConversions.h"
#include "messages/AttachmentFile.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The converted forms of an attachment (?format=…): which files each applies to and how it is answered.
// A conversion that cannot be made is no answer here, and the file is served as it is; a picture over
// the decoders' limits fails with "image_too_large".
namespace AttachmentFormats {

// The picture as the JPEG ?format=jpeg&max_dimension=… answers: pictures of the transcodable types,
// converted unless a small one every client shows already fits. Absent when it is served unchanged.
Result<std::optional<MediaConversions::Made>> pictureAsJPEG(MediaConversions& conversions,
                                                            const AttachmentFile& file, int64_t maxDimension,
                                                            const ImageTranscoder::Requester& requester);

// Absent when the file is to be served unchanged.
Result<std::optional<HTTPResponse>> answer(MediaConversions& conversions, const HTTPRequest& request,
                                           const AttachmentFile& file);

// A file on disk as the answer, with one byte range when asked (206, or 416 past its end) and its strong
// tag for If-Range and If-None-Match.
HTTPResponse fileAnswer(const HTTPRequest& request, const std::string& path, uint64_t size,
                        const std::string& etag);

// `text` without control characters (and double quotes when `dropQuotes`): names and types come from
// senders and must not break the answer's head.
std::string headerSafe(std::string_view text, bool dropQuotes);
std::string disposition(std::string_view name);

} // namespace AttachmentFormats

} // namespace quorvel
