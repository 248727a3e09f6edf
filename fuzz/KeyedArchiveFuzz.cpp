// Keyed archives and property lists from the Messages database: link payloads and conversation properties.
#include "archive/KeyedArchive.h"
#include "archive/PropertyList.h"
#include "messages/RichLink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using Value = quorvel::KeyedArchive::Value;

// Reads everything reachable the way a careless caller would; the reader's own limits keep it finite,
// and the depth bound here keeps shared references from multiplying the work.
void walk(const Value& value, int depth) {
    if (!value.present() || depth > 6)
        return;
    (void)value.className();
    (void)value.string();
    (void)value.integer();
    (void)value.data();
    (void)value.date();
    (void)value.url();
    for (const auto& element : value.elements())
        walk(element, depth + 1);
    for (const auto& [key, element] : value.entries()) {
        walk(key, depth + 1);
        walk(element, depth + 1);
    }
    for (const char* key : {"richLinkMetadata", "metadata", "image", "icon", "URL", "NS.string"})
        walk(value.member(key), depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto archive = quorvel::KeyedArchive::read(bytes))
        walk(archive->top("root"), 0);
    if (auto link = quorvel::RichLink::parse(bytes)) {
        // Cleaned texts are never empty: an empty one is absent.
        for (const auto* text : {&link->title, &link->summary, &link->itemType})
            if (*text && (*text)->empty())
                std::abort();
    }
    (void)quorvel::PropertyList::topLevelString(bytes, "groupPhotoGuid");
    return 0;
}
