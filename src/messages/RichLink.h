#pragma once

#include "messages/Attachment.h"
#include "messages/LinkPreview.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::RichLink {

// A generic archived object of a link payload, with only the keys a preview can use.
struct Node {
    std::map<std::string, std::string> strings{};
    std::map<std::string, std::string> urls{};
    std::map<std::string, int64_t> ints{};
    std::map<std::string, std::shared_ptr<const Node>> children{};

    const Node* child(const std::string& key) const;
};

// The preview a payload describes, before its picture positions are matched to attachments.
struct Raw {
    std::string url{};
    std::optional<std::string> originalUrl{};
    std::optional<std::string> title{};
    std::optional<std::string> summary{};
    std::optional<std::string> itemType{};
    std::optional<int64_t> imageIndex{};
    std::optional<int64_t> iconIndex{};

    bool operator==(const Raw&) const = default;
};

// The preview in a message's payload_data; absent when the bytes are no keyed archive of a link.
std::optional<Raw> parse(std::span<const uint8_t> data);

// The id of the picture at `index` among `from`; otherwise, when `fallBackToLargest`, of the largest picture.
std::optional<int64_t> pick(std::optional<int64_t> index, const std::vector<Attachment>& from,
                            bool fallBackToLargest);

// The message's preview: its image always one of its pictures when it has any, its icon only where the
// archive says.
LinkPreview resolve(const Raw& raw, const std::vector<Attachment>& attachments);

// Trimmed of white space and line breaks at both ends; absent when nothing is left.
std::optional<std::string> cleaned(const std::optional<std::string>& text);

} // namespace quorvel::RichLink
