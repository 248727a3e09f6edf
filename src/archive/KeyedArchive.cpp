/*
 * Reads a keyed archive by walking the parsed property list on demand instead of decoding it all
 * up front. read parses the bytes and checks the outer shape, top picks an entry of "$top", and
 * child follows references into the "$objects" table. A Value borrows pointers into the tree that
 * Storage owns, so it must not outlive the archive; it also carries the trail of references that
 * led to it, which stops cycles and limits depth. Lookups that fail give an absent Value, so calls
 * can be chained without a test after each step.
 */
#include "archive/KeyedArchive.h"

#include "archive/PropertyList.h"

#include <array>
#include <cmath>
#include <limits>
#include <plist/plist.h>

namespace quorvel {

namespace {

// Frees the whole tree from its root. Nodes obtained by lookup belong to that tree and must not be
// freed on their own.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistOwner = std::unique_ptr<void, PlistFree>;

// A null node has no type, so the result of a failed lookup can be passed in directly.
bool isType(plist_t node, plist_type type) {
    return node && plist_get_node_type(node) == type;
}

// A reference: a binary plist's UID, or the one-entry dictionary {"CF$UID": n} that stands for it in XML.
std::optional<uint64_t> referenceIndex(plist_t node) {
    if (isType(node, PLIST_UID)) {
        uint64_t index = 0;
        plist_get_uid_val(node, &index);
        return index;
    }
    // A dictionary with further entries is an ordinary one, even if it also has this key.
    if (isType(node, PLIST_DICT) && plist_dict_get_size(node) == 1) {
        plist_t index = plist_dict_get_item(node, "CF$UID");
        if (isType(index, PLIST_UINT)) {
            uint64_t value = 0;
            plist_get_uint_val(index, &value);
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> plainString(plist_t node) {
    if (!isType(node, PLIST_STRING))
        return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    // Copied by length, because the pointer belongs to the node.
    return std::string(text, length);
}

using Kind = KeyedArchive::Value::Kind;

struct FoundationClass {
    std::string_view name;
    Kind kind;
};
// Names are compared exactly, so a subclass that is not listed reads as Kind::object. Sets share
// the array kind because elements reads "NS.objects" for them in the same way.
constexpr std::array foundationClasses{
    FoundationClass{"NSString", Kind::string},
    FoundationClass{"NSMutableString", Kind::string},
    FoundationClass{"NSURL", Kind::url},
    FoundationClass{"NSData", Kind::data},
    FoundationClass{"NSMutableData", Kind::data},
    FoundationClass{"NSDate", Kind::date},
    FoundationClass{"NSArray", Kind::array},
    FoundationClass{"NSMutableArray", Kind::array},
    FoundationClass{"NSSet", Kind::array},
    FoundationClass{"NSMutableSet", Kind::array},
    FoundationClass{"NSOrderedSet", Kind::array},
    FoundationClass{"NSMutableOrderedSet", Kind::array},
    FoundationClass{"NSDictionary", Kind::dictionary},
    FoundationClass{"NSMutableDictionary", Kind::dictionary},
};

// Reference resolution of RFC 3986 section 5.2, for NSURL's relative string against its base.
struct URLParts {
    // Absent and empty are different: "a?" has an empty query and keeps its question mark when put
    // together again, while "a" has no query.
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

URLParts splitURL(std::string_view text) {
    URLParts parts;
    size_t colon = text.find(':');
    // A colon ends a scheme only if it comes before any slash, question mark or hash: "mailto:x"
    // has one, "a/b:c" has none. When none of those characters occurs, the search returns npos,
    // which is greater than any position.
    if (colon != std::string_view::npos && colon > 0 && text.find_first_of("/?#") > colon) {
        parts.scheme = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    // The fragment is cut off before the query is looked for, since it may contain a question mark
    // itself: "a#b?c" has the fragment "b?c" and no query.
    if (size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (size_t question = text.find('?'); question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    // "//host/x" gives the authority "host" and the path "/x"; "//host" leaves the path empty.
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        size_t slash = text.find('/');
        parts.authority = std::string(text.substr(0, slash));
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = std::string(text);
    return parts;
}

// Moves segments from input to output, and a ".." takes the last one back. For "/a/b/../c" the
// output grows to "/a/b", is cut to "/a" and ends as "/a/c". A ".." with nothing left to remove is
// dropped, so "/../x" becomes "/x".
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../"))
            input.remove_prefix(3);
        else if (input.starts_with("./"))
            input.remove_prefix(2);
        else if (input.starts_with("/./"))
            input.remove_prefix(2);
        else if (input == "/.")
            input = "/";
        else if (input.starts_with("/../") || input == "/..") {
            // Dropping three characters keeps the slash that begins the next segment; a final
            // "/.." leaves a single slash, so the result still ends in one.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            size_t slash = output.rfind('/');
            output.resize(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..")
            input = {};
        else {
            // The search skips a leading slash, so a segment is moved together with the slash
            // before it and each round makes progress.
            size_t next = input.find('/', input.front() == '/' ? 1 : 0);
            output += input.substr(0, next);
            input = next == std::string_view::npos ? std::string_view() : input.substr(next);
        }
    }
    return output;
}

std::string resolveURL(std::string_view baseText, std::string_view relativeText) {
    URLParts base = splitURL(baseText);
    URLParts reference = splitURL(relativeText);
    URLParts target;
    if (reference.scheme) {
        target = reference;
        target.path = removeDotSegments(reference.path);
    } else {
        if (reference.authority) {
            target.authority = reference.authority;
            target.path = removeDotSegments(reference.path);
            target.query = reference.query;
        } else {
            // An empty path means the same document, so the base path is taken over as it stands,
            // and its query too unless the reference brings its own.
            if (reference.path.empty()) {
                target.path = base.path;
                target.query = reference.query ? reference.query : base.query;
            } else {
                if (reference.path.front() == '/')
                    target.path = removeDotSegments(reference.path);
                else {
                    std::string merged;
                    if (base.authority && base.path.empty())
                        merged = "/" + reference.path;
                    else {
                        // Everything after the last slash of the base path is replaced: "/a/b"
                        // with "c" becomes "/a/c".
                        size_t slash = base.path.rfind('/');
                        merged =
                            (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
                            reference.path;
                    }
                    target.path = removeDotSegments(merged);
                }
                target.query = reference.query;
            }
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    // The fragment of the base is never inherited.
    target.fragment = reference.fragment;

    std::string out;
    if (target.scheme)
        out += *target.scheme + ":";
    if (target.authority)
        out += "//" + *target.authority;
    out += target.path;
    if (target.query)
        out += "?" + *target.query;
    if (target.fragment)
        out += "#" + *target.fragment;
    return out;
}

} // namespace

// objects and top point into the tree that plist owns. The struct lives on the heap, so its
// address, which every Value keeps, stays the same when the archive is moved.
struct KeyedArchive::Storage {
    PlistOwner plist;
    plist_t objects = nullptr;
    plist_t top = nullptr;
    uint32_t objectCount = 0;
};

// The objects a value was reached through, so that a reference back into one of them reads as absent.
struct KeyedArchive::Value::Trail {
    uint64_t index = 0;
    // Steps are shared, not copied: the elements of one array all continue from the same parent.
    std::shared_ptr<const Trail> parent;
    size_t depth = 0;
};

std::optional<KeyedArchive> KeyedArchive::read(std::span<const uint8_t> bytes) {
    // The parser takes a 32-bit length, so a larger input would be cut short by the cast. The
    // nesting test works on the raw bytes, before a tree is built from them.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max() ||
        !PropertyList::nestingWithinLimit(bytes))
        return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                      &parsed);
    // Owned at once, so that each early return below frees the tree. A failed parse leaves a null
    // node, which the type test turns away.
    PlistOwner plist(parsed);
    if (!isType(parsed, PLIST_DICT))
        return std::nullopt;
    plist_t objects = plist_dict_get_item(parsed, "$objects");
    plist_t top = plist_dict_get_item(parsed, "$top");
    if (!isType(objects, PLIST_ARRAY) || !isType(top, PLIST_DICT))
        return std::nullopt;
    auto storage = std::make_unique<Storage>();
    storage->objects = objects;
    storage->top = top;
    storage->objectCount = plist_array_get_size(objects);
    // Moving the owner does not move the nodes, so the two pointers set above stay valid.
    storage->plist = std::move(plist);
    return KeyedArchive(std::move(storage));
}

KeyedArchive::KeyedArchive(std::unique_ptr<Storage> storage) : m_storage(std::move(storage)) {}
// Defined here, where Storage is complete, because the unique_ptr needs the full type to delete
// it.
KeyedArchive::KeyedArchive(KeyedArchive&&) noexcept = default;
KeyedArchive& KeyedArchive::operator=(KeyedArchive&&) noexcept = default;
KeyedArchive::~KeyedArchive() = default;

size_t KeyedArchive::objectCount() const {
    return m_storage->objectCount;
}

KeyedArchive::Value KeyedArchive::top(std::string_view key) const {
    // An empty start that only lends its storage to child; its trail is empty, so depth counts
    // from here.
    Value start(m_storage.get(), nullptr, nullptr);
    return start.child(plist_dict_get_item(m_storage->top, std::string(key).c_str()));
}

KeyedArchive::Value::Value(const Storage* storage, void* node, std::shared_ptr<const Trail> trail)
    : m_storage(storage), m_node(node), m_trail(std::move(trail)) {}

// A node stored in place keeps the current trail, while a followed reference adds a step. Null
// nodes, "$null", indexes out of range, cycles and chains that are too deep all come back as an
// absent Value.
KeyedArchive::Value KeyedArchive::Value::child(void* node) const {
    if (!node || !m_storage)
        return {};
    auto index = referenceIndex(node);
    if (!index)
        return Value(m_storage, node, m_trail);
    // Entry 0 is "$null".
    if (*index == 0 || *index >= m_storage->objectCount)
        return {};
    // Depth counts references followed, not containers nested in place.
    size_t depth = m_trail ? m_trail->depth : 0;
    if (depth >= maxDepth)
        return {};
    // Only the path to this value is searched. Going from 5 to 8 and back to 5 is a cycle and ends
    // here, but two siblings may both refer to 5.
    for (const Trail* step = m_trail.get(); step; step = step->parent.get())
        if (step->index == *index)
            return {};
    // The index is below objectCount, which has 32 bits itself, so the cast loses nothing.
    plist_t target = plist_array_get_item(m_storage->objects, static_cast<uint32_t>(*index));
    // An object whose entry is itself a reference is not something an archiver writes.
    if (!target || referenceIndex(target))
        return {};
    return Value(m_storage, target, std::make_shared<const Trail>(Trail{*index, m_trail, depth + 1}));
}

void* KeyedArchive::Value::dictionary() const {
    return isType(m_node, PLIST_DICT) ? m_node : nullptr;
}

std::optional<std::string> KeyedArchive::Value::className() const {
    plist_t dict = dictionary();
    if (!dict || !m_storage)
        return std::nullopt;
    // Looked up directly instead of through child, so the class name can still be read when the
    // trail is at its maximum depth.
    auto index = referenceIndex(plist_dict_get_item(dict, "$class"));
    if (!index || *index == 0 || *index >= m_storage->objectCount)
        return std::nullopt;
    plist_t description = plist_array_get_item(m_storage->objects, static_cast<uint32_t>(*index));
    if (!isType(description, PLIST_DICT))
        return std::nullopt;
    return plainString(plist_dict_get_item(description, "$classname"));
}

KeyedArchive::Value::Kind KeyedArchive::Value::kind() const {
    if (!m_node)
        return Kind::absent;
    switch (plist_get_node_type(m_node)) {
    case PLIST_STRING:
        return Kind::string;
    case PLIST_UINT:
        return Kind::integer;
    case PLIST_REAL:
        return Kind::real;
    case PLIST_BOOLEAN:
        return Kind::boolean;
    case PLIST_DATA:
        return Kind::data;
    case PLIST_DATE:
        return Kind::date;
    case PLIST_ARRAY:
        return Kind::array;
    case PLIST_DICT:
        break;
    default:
        return Kind::absent;
    }
    // Only dictionaries get this far. One without a readable class name, or with a name not in the
    // table, is an object whose fields are reached through member.
    if (auto name = className())
        for (const auto& known : foundationClasses)
            if (known.name == *name)
                return known.kind;
    return Kind::object;
}

std::optional<std::string> KeyedArchive::Value::string() const {
    switch (kind()) {
    case Kind::string:
        if (auto text = plainString(m_node))
            return text;
        // An archived string object keeps its text under "NS.string", in place or behind a
        // reference; the trail ends a chain that leads back to itself.
        return member("NS.string").string();
    default:
        return std::nullopt;
    }
}

std::optional<int64_t> KeyedArchive::Value::integer() const {
    if (!isType(m_node, PLIST_UINT))
        return std::nullopt;
    // Binary property lists store integers as signed 64-bit values.
    uint64_t value = 0;
    plist_get_uint_val(m_node, &value);
    // The cast restores the sign: a stored value with all 64 bits set reads as -1.
    return static_cast<int64_t>(value);
}

std::optional<double> KeyedArchive::Value::real() const {
    if (!isType(m_node, PLIST_REAL))
        return std::nullopt;
    double value = 0;
    plist_get_real_val(m_node, &value);
    return value;
}

std::optional<bool> KeyedArchive::Value::boolean() const {
    if (!isType(m_node, PLIST_BOOLEAN))
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(m_node, &value);
    return value != 0;
}

// The span points into the parsed tree and is valid only while the archive lives.
std::optional<std::span<const uint8_t>> KeyedArchive::Value::data() const {
    if (isType(m_node, PLIST_DATA)) {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(m_node, &length);
        // A data node without a buffer counts as empty data, not as absent.
        if (!bytes)
            return std::span<const uint8_t>();
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes), length);
    }
    if (kind() != Kind::data)
        return std::nullopt;
    Value bytes = member("NS.bytes");
    // Only a plain data node is accepted, so the call below takes the first branch and goes no
    // deeper.
    if (!isType(bytes.m_node, PLIST_DATA))
        return std::nullopt;
    return bytes.data();
}

// Both forms count seconds from the start of 2001, so no conversion is needed; 10 seconds and
// 500000 microseconds give 10.5.
std::optional<double> KeyedArchive::Value::date() const {
    if (isType(m_node, PLIST_DATE)) {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(m_node, &seconds, &microseconds);
        return seconds + microseconds / 1e6;
    }
    if (kind() != Kind::date)
        return std::nullopt;
    Value time = member("NS.time");
    // A time that is infinite or not a number is passed over, and the result is then absent.
    if (auto seconds = time.real(); seconds && std::isfinite(*seconds))
        return seconds;
    if (auto seconds = time.integer())
        return static_cast<double>(*seconds);
    return std::nullopt;
}

std::optional<std::string> KeyedArchive::Value::url() const {
    if (kind() != Kind::url)
        return std::nullopt;
    auto relative = member("NS.relative").string();
    if (!relative)
        return std::nullopt;
    // The base is another URL; one that cannot be read (or leads back here) leaves the relative string alone.
    if (auto base = member("NS.base").url())
        return resolveURL(*base, *relative);
    return relative;
}

std::vector<KeyedArchive::Value> KeyedArchive::Value::elements() const {
    std::vector<Value> out;
    plist_t list = nullptr;
    // The elements have to descend from the value that holds the list. If "NS.objects" is itself a
    // reference, that step is on the trail of objects but not on that of this value, and a cycle
    // through it would be noticed later.
    const Value* owner = this;
    Value objects;
    if (isType(m_node, PLIST_ARRAY))
        list = m_node;
    else if (kind() == Kind::array) {
        objects = member("NS.objects");
        if (isType(objects.m_node, PLIST_ARRAY)) {
            list = objects.m_node;
            owner = &objects;
        }
    }
    if (!list)
        return out;
    uint32_t count = plist_array_get_size(list);
    out.reserve(count);
    // Elements that cannot be resolved stay in the result as absent values, so positions match
    // those in the archive.
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(owner->child(plist_array_get_item(list, i)));
    return out;
}

std::vector<std::pair<KeyedArchive::Value, KeyedArchive::Value>> KeyedArchive::Value::entries() const {
    std::vector<std::pair<Value, Value>> out;
    if (kind() != Kind::dictionary)
        return out;
    Value keys = member("NS.keys");
    Value objects = member("NS.objects");
    if (!isType(keys.m_node, PLIST_ARRAY) || !isType(objects.m_node, PLIST_ARRAY))
        return out;
    // Keys and objects are paired by position, and the surplus of the longer list is ignored:
    // three keys and two objects give two pairs.
    uint32_t count = std::min(plist_array_get_size(keys.m_node), plist_array_get_size(objects.m_node));
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        out.emplace_back(keys.child(plist_array_get_item(keys.m_node, i)),
                         objects.child(plist_array_get_item(objects.m_node, i)));
    return out;
}

// Builds all pairs on each call and returns the first match, so a caller that needs many keys does
// better to go through entries once. Keys that are not strings never match.
KeyedArchive::Value KeyedArchive::Value::entry(std::string_view key) const {
    for (auto& [name, value] : entries())
        if (name.string() == key)
            return value;
    return {};
}

// Reads a raw field of the archived object, such as "NS.time", whereas entry looks up a key of the
// dictionary the object stands for. The key is copied because the library needs a terminated
// string, which a view does not promise.
KeyedArchive::Value KeyedArchive::Value::member(std::string_view key) const {
    plist_t dict = dictionary();
    if (!dict)
        return {};
    return child(plist_dict_get_item(dict, std::string(key).c_str()));
}

} // namespace quorvel
