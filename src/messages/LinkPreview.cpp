/*
 * Writes a link preview as a JSON object, in which the image and icon appear as attachment ids,
 * not as contents.
 */
#include "messages/LinkPreview.h"

namespace quorvel {

Json LinkPreview::toJSON() const {
    return JSONObject()
        .set("url", url)
        .set("originalUrl", originalUrl)
        .set("title", title)
        .set("summary", summary)
        .set("itemType", itemType)
        .set("imageAttachmentId", imageAttachmentId)
        .set("iconAttachmentId", iconAttachmentId)
        .json();
}

} // namespace quorvel
