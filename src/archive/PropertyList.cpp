/*
 * Reads property lists through libplist, either to fetch one string from the top-level dictionary
 * or to report values to a visitor. Both entry points go through one parse step, which first
 * measures container nesting on the raw bytes and hands them to the library only if the limit
 * holds. Binary input is measured by following object references from the trailer, XML input by
 * scanning for container tags. The parsed tree belongs to a local owner, so pointers taken from it
 * are good only until the entry point returns.
 */
#include "archive/PropertyList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <vector>

namespace quorvel::PropertyList {

namespace {

using PlistOwner = std::unique_ptr<void, void (*)(plist_t)>;

// Yields an owner holding null when the input is empty, too long, too deeply nested or rejected by
// the library, so callers test the owner instead of an error code. The size test comes before the
// cast because plist_from_memory takes a 32-bit length, and a longer span would be silently cut.
PlistOwner parse(std::span<const uint8_t> bytes) {
    plist_t parsed = nullptr;
    if (!bytes.empty() && bytes.size() <= std::numeric_limits<uint32_t>::max() && nestingWithinLimit(bytes))
        plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                          &parsed);
    return PlistOwner(parsed, plist_free);
}

// Reads no bounds of its own: the caller must have checked that offset + width lies inside the
// span, and width must not exceed 8 or the high bytes are shifted out. The two bytes 01 02 give 1
// * 256 + 2 = 258.
uint64_t bigEndian(std::span<const uint8_t> bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[offset + i];
    return value;
}

// The references of a binary property list's container object, or nothing for any other object (and for
// one whose layout does not fit in the file, which the parser then refuses).
struct BinaryLayout {
    std::span<const uint8_t> bytes;
    size_t offsetSize = 0;
    size_t refSize = 0;
    uint64_t objectCount = 0;
    uint64_t tableOffset = 0;

    // Looks the object up in the offset table, whose entries are offsetSize bytes wide. Needs a
    // non-zero offsetSize, since it divides by it; binaryNestingWithinLimit checks that before any
    // call.
    std::optional<uint64_t> objectOffset(uint64_t index) const {
        // Compared without adding to the trailer's values, which a hostile file sets near 2^64.
        if (index >= objectCount || tableOffset > bytes.size() ||
            index >= (bytes.size() - tableOffset) / offsetSize)
            return std::nullopt;
        uint64_t at = tableOffset + index * offsetSize;
        uint64_t offset = bigEndian(bytes, at, offsetSize);
        return offset < bytes.size() ? std::optional<uint64_t>(offset) : std::nullopt;
    }

    // The marker's high four bits give the type and the low four the count: 0xA3 is an array of 3
    // references, 0xD2 a dictionary of 2 entries and so 4 references, keys first and then values.
    // The returned indexes are not checked against objectCount; the caller does that.
    std::vector<uint64_t> children(uint64_t index) const {
        auto offset = objectOffset(index);
        if (!offset)
            return {};
        uint8_t marker = bytes[*offset];
        uint8_t kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD)
            return {};
        uint64_t count = marker & 0x0F;
        uint64_t at = *offset + 1;
        // A low nibble of 15 means that the count follows as an integer object, whose own low
        // nibble is the power of two of its width. AF 10 14 reads as width 1 and count 20, with
        // the references starting right after.
        if (count == 0x0F) {
            if (at >= bytes.size() || (bytes[at] >> 4) != 0x1)
                return {};
            size_t width = size_t(1) << (bytes[at] & 0x0F);
            if (width > 8 || at + 1 + width > bytes.size())
                return {};
            count = bigEndian(bytes, at + 1, width);
            at += 1 + width;
        }
        uint64_t refs = kind == 0xD ? count * 2 : count;
        // Testing count first matters: a huge count may already have wrapped when doubled into
        // refs, while one within the file size keeps the multiplication below from wrapping.
        if (count > bytes.size() || at + refs * refSize > bytes.size())
            return {};
        std::vector<uint64_t> out;
        out.reserve(refs);
        for (uint64_t i = 0; i < refs; ++i)
            out.push_back(bigEndian(bytes, at + i * refSize, refSize));
        return out;
    }
};

bool binaryNestingWithinLimit(std::span<const uint8_t> bytes) {
    // Too short for the 8-byte header and the 32-byte trailer, so there is no trailer to read.
    if (bytes.size() < 8 + 32)
        return true;
    const size_t trailer = bytes.size() - 32;
    BinaryLayout layout{bytes, bytes[trailer + 6], bytes[trailer + 7], bigEndian(bytes, trailer + 8, 8),
                        bigEndian(bytes, trailer + 24, 8)};
    uint64_t top = bigEndian(bytes, trailer + 16, 8);
    // These checks protect what follows: a zero offsetSize would divide by zero, widths above 8
    // would not fit bigEndian, the object count sizes the height table, and top indexes into it.
    if (layout.offsetSize == 0 || layout.offsetSize > 8 || layout.refSize == 0 || layout.refSize > 8 ||
        layout.objectCount > bytes.size() || top >= layout.objectCount)
        return true;
    // Height of every object below the top, computed once each (objects may be shared), without recursion.
    constexpr uint32_t unknown = 0;
    constexpr uint32_t inProgress = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> height(layout.objectCount, unknown);
    // One object on the path from the top: next is the reference to look at next, tallest the
    // greatest height among the children finished so far.
    struct Frame {
        uint64_t index;
        std::vector<uint64_t> children;
        size_t next = 0;
        uint32_t tallest = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({top, layout.children(top)});
    height[top] = inProgress;
    while (!stack.empty()) {
        // The stack holds the current path, so its size is the current depth. Stopping here ends a
        // long chain on the way down, before its heights are known.
        if (stack.size() > maximumNesting)
            return false;
        Frame& frame = stack.back();
        if (frame.next < frame.children.size()) {
            uint64_t child = frame.children[frame.next++];
            if (child >= layout.objectCount)
                continue;
            if (height[child] == inProgress)
                continue; // a cycle: the parser refuses it
            // A shared object is not walked again, which keeps the work bounded by the references
            // in the file. Its height still counts: an object of height 500 met again beneath 20
            // further containers gives 520, which the check on own catches although the stack
            // stays short.
            if (height[child] != unknown) {
                frame.tallest = std::max(frame.tallest, height[child]);
                continue;
            }
            height[child] = inProgress;
            // The push may reallocate the stack and leave frame dangling, so the loop starts over
            // and fetches it anew.
            stack.push_back({child, layout.children(child)});
            continue;
        }
        // An object without children gets height 1, and a container one more than its tallest
        // child.
        uint32_t own = frame.tallest + 1;
        height[frame.index] = own;
        stack.pop_back();
        if (!stack.empty())
            stack.back().tallest = std::max(stack.back().tallest, own);
        if (own > maximumNesting)
            return false;
    }
    return true;
}

// Counts opening and closing array and dict tags without building a tree. A self-closing tag holds
// nothing and leaves the depth alone, so <array><dict/></array> peaks at 1.
bool xmlNestingWithinLimit(std::string_view text) {
    size_t depth = 0;
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::string_view rest = text.substr(at + 1);
        bool closing = rest.starts_with('/');
        if (closing)
            rest.remove_prefix(1);
        size_t nameLength = 0;
        if (rest.starts_with("array"))
            nameLength = 5;
        else if (rest.starts_with("dict"))
            nameLength = 4;
        else
            continue;
        size_t end = rest.find('>');
        if (end == std::string_view::npos)
            break;
        if (end < nameLength)
            continue;
        std::string_view between = rest.substr(nameLength, end - nameLength);
        if (!between.empty() && between.front() != '/' && between.front() != ' ' && between.front() != '\t' &&
            between.front() != '\n' && between.front() != '\r')
            continue; // another element that starts with the same letters
        if (closing) {
            // Held at zero because a stray closing tag would otherwise wrap the unsigned depth to
            // a huge value.
            depth = depth > 0 ? depth - 1 : 0;
        } else if (!between.ends_with('/')) {
            if (++depth > maximumNesting)
                return false;
        }
    }
    return true;
}

} // namespace

// The length is compared before memcmp so that short input is not read past its end. Input without
// the binary magic is scanned as text, and passes if it has no container tags.
bool nestingWithinLimit(std::span<const uint8_t> bytes) {
    constexpr std::string_view binaryMagic = "bplist00";
    if (bytes.size() >= binaryMagic.size() &&
        std::memcmp(bytes.data(), binaryMagic.data(), binaryMagic.size()) == 0)
        return binaryNestingWithinLimit(bytes);
    return xmlNestingWithinLimit(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The key is copied to get the terminating null that the library's lookup needs. The result is
// copied too, because the text belongs to the tree that is freed on return.
std::optional<std::string> topLevelString(std::span<const uint8_t> bytes, std::string_view key) {
    PlistOwner owner = parse(bytes);
    plist_t parsed = owner.get();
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

// Uses its own stack instead of recursion. Callbacks left empty are skipped, and the views passed
// to them point into the parsed tree, so a visitor must copy what it wants to keep.
bool walk(std::span<const uint8_t> bytes, const Visitor& visitor) {
    PlistOwner owner = parse(bytes);
    if (!owner)
        return false;
    // Last in, first out: children are pushed in reverse so that they are visited in order.
    struct Pending {
        plist_t node;
        std::optional<std::string> key; // the dictionary key that leads to `node`, reported before it
    };
    std::vector<Pending> pending{{owner.get(), std::nullopt}};
    while (!pending.empty()) {
        // Moved out before the pop, since the pushes below may reuse or reallocate the vector's
        // storage.
        Pending item = std::move(pending.back());
        pending.pop_back();
        if (item.key && visitor.key)
            visitor.key(*item.key);
        plist_t node = item.node;
        switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text && visitor.text)
                visitor.text(std::string_view(text, length));
            break;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            if (data && visitor.data)
                visitor.data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), length));
            break;
        }
        case PLIST_ARRAY: {
            uint32_t count = plist_array_get_size(node);
            for (uint32_t i = count; i > 0; --i)
                pending.push_back({plist_array_get_item(node, i - 1), std::nullopt});
            break;
        }
        case PLIST_DICT: {
            // The iterator only runs forward, so the entries are gathered first and then pushed in
            // reverse.
            std::vector<Pending> entries;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                std::optional<std::string> text;
                if (key)
                    text = std::string(key);
                // The library allocates a key string for the caller at each step, and the iterator
                // as well, so both are released with free. A null value marks the end of the
                // dictionary.
                free(key);
                if (!value)
                    break;
                entries.push_back({value, std::move(text)});
            }
            free(iter);
            for (auto it = entries.rbegin(); it != entries.rend(); ++it)
                pending.push_back(std::move(*it));
            break;
        }
        default:
            break;
        }
    }
    return true;
}

} // namespace quorvel::PropertyList
