#pragma once

#include "api/Router.h"

#include <string>

namespace quorvel {

class ChatDatabase;

// GET /attachments/{id}: the stored file, converted to JPEG on request ("format=jpeg"), with single byte
// ranges for unconverted files. "~" in stored paths stands for `homeDirectory`.
void addAttachmentEndpoints(Router& router, ChatDatabase& database, std::string homeDirectory);

} // namespace quorvel
