/*
 * Builds a link preview as a keyed archive, in binary or XML form. Each public function makes a
 * fresh builder, lets build add the objects and passes the root reference back to that same
 * builder, so both forms come from the same structure.
 */
#include "sample/RichLinkPayload.h"

#include "sample/KeyedArchiveBuilder.h"

namespace quorvel::sample {

namespace {

using Builder = KeyedArchiveBuilder;

// Works from the inside out: an object's fields need the references of its parts, so strings and
// pictures come first, then the metadata, then the optional wrapper.
Builder::Ref build(Builder& archive, const RichLinkPayload& link) {
    Builder::Fields metadata{{"version", int64_t{1}}};
    auto addURL = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            metadata.emplace_back(key, link.plainURLs ? archive.string(*value) : archive.url(*value));
    };
    auto addText = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            metadata.emplace_back(key, archive.string(*value));
    };
    // Tests for presence, not for zero, so index 0 still names the first attachment. The MIME type
    // is fixed for each key and is not taken from the attachment.
    auto addPicture = [&](const char* key, std::optional<int64_t> index, const char* mimeType) {
        if (!index)
            return;
        Builder::Ref type = archive.string(mimeType);
        metadata.emplace_back(key, archive.object("RichLinkImageAttachmentSubstitute",
                                                  {{"imageType", int64_t{0}},
                                                   {"richLinkImageAttachmentSubstituteIndex", *index},
                                                   {"MIMEType", type}}));
    };
    addURL("originalURL", link.originalUrl);
    addURL("URL", link.url);
    addText("title", link.title);
    addText("summary", link.summary);
    addText("siteName", link.siteName);
    addText("itemType", link.itemType);
    addPicture("image", link.imageIndex, "image/jpeg");
    addPicture("icon", link.iconIndex, "image/png");
    Builder::Ref root = archive.object("LPLinkMetadata", metadata);
    if (link.wrapped)
        root = archive.object("RichLink", {{"richLinkIsPlaceholder", false}, {"richLinkMetadata", root}});
    return root;
}

} // namespace

std::vector<uint8_t> RichLinkPayload::binary() const {
    Builder archive;
    return archive.binary(build(archive, *this));
}

std::vector<uint8_t> RichLinkPayload::xml() const {
    Builder archive;
    return archive.xml(build(archive, *this));
}

} // namespace quorvel::sample
