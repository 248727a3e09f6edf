#include "archive/PropertyList.h"

#include <limits>
#include <memory>
#include <plist/plist.h>

namespace quorvel::PropertyList {

std::optional<std::string> topLevelString(std::span<const uint8_t> bytes, std::string_view key) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                      &parsed);
    std::unique_ptr<void, void (*)(plist_t)> owner(parsed, plist_free);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT)
        return std::nullopt;
    plist_t value = plist_dict_get_item(parsed, std::string(key).c_str());
    if (!value || plist_get_node_type(value) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (!text)
        return std::nullopt;
    return std::string(text, length);
}

} // namespace quorvel::PropertyList
