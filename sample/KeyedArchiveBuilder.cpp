/*
 * Builds the object table of a keyed archive in memory as a libplist array and serializes it on
 * request. Each appended node, class descriptions included, takes the next slot, and the returned
 * Ref is its index. Children are therefore normally added before the objects that refer to them,
 * and set() patches in what has to come later. Slots are not removed or reordered, so earlier Refs
 * keep their meaning while the builder grows.
 */
#include "sample/KeyedArchiveBuilder.h"

#include <memory>
#include <plist/plist.h>

namespace quorvel::sample {

namespace {

// The overload follows the alternative held, so a Ref becomes a UID node while scalars stay inline
// and take no slot in the table.
plist_t fieldNode(const KeyedArchiveBuilder::Field& field) {
    struct Visitor {
        plist_t operator()(KeyedArchiveBuilder::Ref ref) const { return plist_new_uid(ref.index); }
        plist_t operator()(int64_t value) const { return plist_new_uint(static_cast<uint64_t>(value)); }
        plist_t operator()(bool value) const { return plist_new_bool(value ? 1 : 0); }
        plist_t operator()(double value) const { return plist_new_real(value); }
    };
    return std::visit(Visitor{}, field);
}

plist_t uidArray(const std::vector<KeyedArchiveBuilder::Ref>& refs) {
    plist_t list = plist_new_array();
    for (auto ref : refs)
        plist_array_append_item(list, plist_new_uid(ref.index));
    return list;
}

} // namespace

KeyedArchiveBuilder::KeyedArchiveBuilder() : m_objects(plist_new_array()) {
    plist_array_append_item(m_objects, plist_new_string("$null"));
}

KeyedArchiveBuilder::~KeyedArchiveBuilder() {
    plist_free(m_objects);
}

// The array takes over the node, so the caller must neither free it nor append it again. With
// "$null" already at 0, the first node added gets index 1.
KeyedArchiveBuilder::Ref KeyedArchiveBuilder::append(void* node) {
    plist_array_append_item(m_objects, node);
    return Ref{plist_array_get_size(m_objects) - 1};
}

// Each name gets one description, remembered in m_classes, so the first use of a class takes a
// slot too. In a new builder, object("NSArray", {}) puts the description at 1 and the object at 2;
// the same call again returns 3.
KeyedArchiveBuilder::Ref KeyedArchiveBuilder::classNamed(std::string_view name) {
    if (auto it = m_classes.find(name); it != m_classes.end())
        return it->second;
    plist_t description = plist_new_dict();
    plist_dict_set_item(description, "$classname", plist_new_string(std::string(name).c_str()));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(std::string(name).c_str()));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(description, "$classes", classes);
    Ref ref = append(description);
    m_classes.emplace(std::string(name), ref);
    return ref;
}

KeyedArchiveBuilder::Ref KeyedArchiveBuilder::string(std::string_view text) {
    return append(plist_new_string(std::string(text).c_str()));
}

KeyedArchiveBuilder::Ref KeyedArchiveBuilder::integer(int64_t value) {
    return append(plist_new_uint(static_cast<uint64_t>(value)));
}

KeyedArchiveBuilder::Ref KeyedArchiveBuilder::data(std::span<const uint8_t> bytes) {
    return append(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

KeyedArchiveBuilder::Ref KeyedArchiveBuilder::mutableString(std::string_view text) {
    // A Field has no string alternative, so the object is appended first and its text is then set
    // inline, not as a reference to another slot.
    Ref ref = object("NSMutableString", {});
    plist_dict_set_item(plist_array_get_item(m_objects, static_cast<uint32_t>(ref.index)), "NS.string",
                        plist_new_string(std::string(text).c_str()));
    return ref;
}

KeyedArchiveBuilder::Ref KeyedArchiveBuilder::url(std::string_view relative, Ref base) {
    Ref text = string(relative);
    return object("NSURL", {{"NS.base", base}, {"NS.relative", text}});
}

KeyedArchiveBuilder::Ref KeyedArchiveBuilder::array(const std::vector<Ref>& elements) {
    Ref ref = object("NSArray", {});
    plist_dict_set_item(plist_array_get_item(m_objects, static_cast<uint32_t>(ref.index)), "NS.objects",
                        uidArray(elements));
    return ref;
}

// Keys and values go into two parallel arrays matched by position. Entries keep their order and
// repeated keys are not merged.
KeyedArchiveBuilder::Ref KeyedArchiveBuilder::dictionary(const std::vector<std::pair<Ref, Ref>>& entries) {
    std::vector<Ref> keys;
    std::vector<Ref> values;
    for (const auto& [key, value] : entries) {
        keys.push_back(key);
        values.push_back(value);
    }
    Ref ref = object("NSDictionary", {});
    plist_t node = plist_array_get_item(m_objects, static_cast<uint32_t>(ref.index));
    plist_dict_set_item(node, "NS.keys", uidArray(keys));
    plist_dict_set_item(node, "NS.objects", uidArray(values));
    return ref;
}

KeyedArchiveBuilder::Ref KeyedArchiveBuilder::object(std::string_view className, const Fields& fields) {
    Ref cls = classNamed(className);
    plist_t node = plist_new_dict();
    for (const auto& [key, value] : fields)
        plist_dict_set_item(node, key.c_str(), fieldNode(value));
    // Set after the fields, so it replaces any "$class" entry passed among them.
    plist_dict_set_item(node, "$class", plist_new_uid(cls.index));
    return append(node);
}

// A Ref for which the table has no node, or whose node isn't a dictionary, such as "$null" or a
// plain string, changes nothing and reports no error.
void KeyedArchiveBuilder::set(Ref object, const std::string& key, Field value) {
    plist_t node = plist_array_get_item(m_objects, static_cast<uint32_t>(object.index));
    if (node && plist_get_node_type(node) == PLIST_DICT)
        plist_dict_set_item(node, key.c_str(), fieldNode(value));
}

void* KeyedArchiveBuilder::archive(Ref root) const {
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root.index));
    plist_t archive = plist_new_dict();
    plist_dict_set_item(archive, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(archive, "$version", plist_new_uint(100000));
    plist_dict_set_item(archive, "$top", top);
    // A copy, because the new tree owns what is put into it: freeing the tree would otherwise
    // destroy the builder's own table.
    plist_dict_set_item(archive, "$objects", plist_copy(m_objects));
    return archive;
}

std::vector<uint8_t> KeyedArchiveBuilder::binary(Ref root) const {
    std::unique_ptr<void, void (*)(plist_t)> archived(archive(root), plist_free);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(archived.get(), &bytes, &length);
    // The buffer comes from libplist, so its bytes are copied out before libplist's own function
    // releases it.
    std::vector<uint8_t> out(bytes, bytes + length);
    plist_to_bin_free(bytes);
    return out;
}

std::vector<uint8_t> KeyedArchiveBuilder::xml(Ref root) const {
    std::unique_ptr<void, void (*)(plist_t)> archived(archive(root), plist_free);
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(archived.get(), &text, &length);
    std::vector<uint8_t> out(text, text + length);
    plist_to_xml_free(text);
    return out;
}

} // namespace quorvel::sample
