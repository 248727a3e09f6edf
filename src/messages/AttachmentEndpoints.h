#pragma once

#include "api/Router.h"

#include <string>

namespace quorvel {

class ChatDatabase;
class MediaConversions;

// GET /attachments/{id}: the stored file, or the form "format" asks for (AttachmentFormats), with single
// byte ranges. "~" in stored paths stands for `homeDirectory`.
void addAttachmentEndpoints(Router& router, ChatDatabase& database, MediaConversions& conversions,
                            std::string homeDirectory);

} // namespace quorvel
