/*
 * Writes an attachment's fields as one JSON object, each under a key spelled like the field
 * itself.
 */
#include "messages/Attachment.h"

namespace quorvel {

Json Attachment::toJSON() const {
    return JSONObject()
        .set("id", id)
        .set("guid", guid)
        .set("filename", filename)
        .set("mimeType", mimeType)
        .set("uti", uti)
        .set("totalBytes", totalBytes)
        .set("isSticker", isSticker)
        .set("url", url)
        .json();
}

} // namespace quorvel
