#pragma once

#include "api/Router.h"

#include <string>

namespace quorvel {

class ChatDatabase;
class ImageTranscoder;

// GET /attachments/{id}: the stored file, converted to JPEG on request ("format=jpeg"), with single byte
// ranges for unconverted files. "~" in stored paths stands for `homeDirectory`. A picture over the
// decoders' limits ("image_too_large"), or one whose decoder failed, fails the request.
void addAttachmentEndpoints(Router& router, ChatDatabase& database, ImageTranscoder& transcoder,
                            std::string homeDirectory);

} // namespace quorvel
