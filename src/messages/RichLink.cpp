/*
 * Turns a message's archived link payload into a preview in two stages. Parsing copies the wanted
 * keys of the archive into a small tree of nodes, then reads the address, texts and picture
 * positions from its metadata node. Resolving matches those positions to the message's
 * attachments, so the list must be in the order the archive counted them. No state is kept between
 * calls, and a payload that yields no address gives no preview at all.
 */
#include "messages/RichLink.h"

#include "archive/KeyedArchive.h"
#include "base/Text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorvel::RichLink {

namespace {

using Value = KeyedArchive::Value;

constexpr std::array stringKeys{"title", "summary", "itemType", "siteName", "MIMEType"};
constexpr std::array urlKeys{"URL", "originalURL"};
constexpr std::array intKeys{"richLinkImageAttachmentSubstituteIndex"};
constexpr std::array childKeys{"richLinkMetadata", "image", "icon", "imageMetadata", "iconMetadata", "video"};

// A preview reads three levels (the link, its metadata, the metadata's pictures). Nodes below this depth
// are not kept, so that an archive whose objects share references many times over stays cheap to read.
constexpr int maxNodeDepth = 4;

// Null for anything but an object, which is how a missing or oddly typed child drops out of the
// tree without failing the parse.
std::shared_ptr<const Node> nodeFrom(const Value& value, int depth) {
    if (value.kind() != Value::Kind::object)
        return nullptr;
    auto node = std::make_shared<Node>();
    for (const char* key : stringKeys)
        if (Value member = value.member(key); member.kind() == Value::Kind::string)
            if (auto text = member.string())
                node->strings[key] = *text;
    for (const char* key : urlKeys) {
        Value member = value.member(key);
        // An address may be archived as a URL object or as a plain string; both end up as text.
        std::optional<std::string> text = member.kind() == Value::Kind::url ? member.url() : member.string();
        if (text)
            node->urls[key] = *text;
    }
    for (const char* key : intKeys)
        if (auto number = value.member(key).integer())
            node->ints[key] = *number;
    // The root has depth 0, so nodes at depths 0 to 3 are kept, and one at depth 3 gets no
    // children. This also ends the recursion when objects refer to each other in a circle.
    if (depth + 1 < maxNodeDepth)
        for (const char* key : childKeys)
            if (auto child = nodeFrom(value.member(key), depth + 1))
                node->children[key] = std::move(child);
    return node;
}

bool isPicture(const Attachment& attachment) {
    if (!attachment.mimeType)
        return false;
    // Only the first six characters are compared, so "IMAGE/PNG" matches; a shorter type simply
    // compares unequal.
    return Text::asciiLowercased(std::string_view(*attachment.mimeType).substr(0, 6)) == "image/";
}

std::optional<int64_t> pictureAt(std::optional<int64_t> index, const std::vector<Attachment>& from) {
    // The sign is checked before the cast, which would turn -1 into a huge number. With three
    // attachments, 0 to 2 are valid.
    if (!index || *index < 0 || static_cast<uint64_t>(*index) >= from.size())
        return std::nullopt;
    // The position counts all attachments, not just pictures, so it can land on another kind of
    // file, which gives no picture.
    const Attachment& attachment = from[static_cast<size_t>(*index)];
    return isPicture(attachment) ? std::optional<int64_t>(attachment.id) : std::nullopt;
}

} // namespace

const Node* Node::child(const std::string& key) const {
    auto it = children.find(key);
    return it != children.end() ? it->second.get() : nullptr;
}

std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string_view kept = Text::trimmedUnicodeBlanks(*text);
    if (kept.empty())
        return std::nullopt;
    return std::string(kept);
}

std::optional<Raw> parse(std::span<const uint8_t> data) {
    if (data.empty())
        return std::nullopt;
    auto archive = KeyedArchive::read(data);
    if (!archive)
        return std::nullopt;
    auto root = nodeFrom(archive->top("root"), 0);
    if (!root)
        return std::nullopt;
    const Node* metadata = root->child("richLinkMetadata");
    // Without a metadata child the root itself is read as the metadata. The pointer is borrowed
    // from the tree, which `root` keeps alive until the return.
    if (!metadata)
        metadata = root.get();

    auto urlOf = [&](const char* key) -> std::optional<std::string> {
        auto it = metadata->urls.find(key);
        return it != metadata->urls.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
    auto stringOf = [&](const char* key) -> std::optional<std::string> {
        auto it = metadata->strings.find(key);
        return it != metadata->strings.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
    auto indexOf = [&](const char* key) -> std::optional<int64_t> {
        const Node* picture = metadata->child(key);
        if (!picture)
            return std::nullopt;
        auto it = picture->ints.find("richLinkImageAttachmentSubstituteIndex");
        return it != picture->ints.end() ? std::optional<int64_t>(it->second) : std::nullopt;
    };

    auto url = urlOf("URL");
    auto original = urlOf("originalURL");
    // When only the original address exists it becomes the main one, and the comparison below then
    // leaves `originalUrl` unset instead of repeating it.
    if (!url)
        url = original;
    if (!url)
        return std::nullopt;
    Raw raw;
    raw.url = *url;
    if (original && *original != raw.url)
        raw.originalUrl = original;
    raw.title = cleaned(stringOf("title"));
    raw.summary = cleaned(stringOf("summary"));
    raw.itemType = cleaned(stringOf("itemType"));
    raw.imageIndex = indexOf("image");
    raw.iconIndex = indexOf("icon");
    return raw;
}

std::optional<int64_t> pick(std::optional<int64_t> index, const std::vector<Attachment>& from,
                            bool fallBackToLargest) {
    if (auto picture = pictureAt(index, from))
        return picture;
    if (!fallBackToLargest)
        return std::nullopt;
    const Attachment* largest = nullptr;
    for (const auto& attachment : from)
        if (isPicture(attachment) && (!largest || attachment.totalBytes > largest->totalBytes))
            largest = &attachment;
    return largest ? std::optional<int64_t>(largest->id) : std::nullopt;
}

// With a video at 0 and a picture at 1, an index of 0 for both makes the picture the image by
// fallback and leaves the icon absent.
LinkPreview resolve(const Raw& raw, const std::vector<Attachment>& attachments) {
    return LinkPreview{.url = raw.url,
                       .originalUrl = raw.originalUrl,
                       .title = raw.title,
                       .summary = raw.summary,
                       .itemType = raw.itemType,
                       .imageAttachmentId = pick(raw.imageIndex, attachments, true),
                       .iconAttachmentId = pick(raw.iconIndex, attachments, false)};
}

} // namespace quorvel::RichLink
