#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::sample {

// Writes keyed archives as NSKeyedArchiver lays them out ("$archiver", "$version", "$top", "$objects"
// with "$null" first, a class description per class name), for tests and the demo. It writes whatever it
// is told, references out of range and cycles included, so that readers can be tested against them.
class KeyedArchiveBuilder {
public:
    // A reference: an index into "$objects"; 0 is "$null".
    struct Ref {
        uint64_t index = 0;
    };
    // What an archived object encodes under a key: a reference or an inline scalar.
    using Field = std::variant<Ref, int64_t, bool, double>;
    using Fields = std::vector<std::pair<std::string, Field>>;

    KeyedArchiveBuilder();
    ~KeyedArchiveBuilder();
    KeyedArchiveBuilder(const KeyedArchiveBuilder&) = delete;
    KeyedArchiveBuilder& operator=(const KeyedArchiveBuilder&) = delete;

    Ref string(std::string_view text);
    Ref integer(int64_t value);
    Ref data(std::span<const uint8_t> bytes);
    Ref mutableString(std::string_view text);
    // NSURL: "NS.relative" the string, "NS.base" the base URL (or "$null").
    Ref url(std::string_view relative, Ref base);
    Ref url(std::string_view relative) { return url(relative, Ref{0}); }
    Ref array(const std::vector<Ref>& elements);
    Ref dictionary(const std::vector<std::pair<Ref, Ref>>& entries);
    // An archived object of `className` with its encoded keys.
    Ref object(std::string_view className, const Fields& fields);
    // Adds or replaces a key of an object already written: how a cycle is made.
    void set(Ref object, const std::string& key, Field value);

    // The archive with "$top" {"root": root}, as a binary or an XML property list (whose references are
    // {"CF$UID": n} dictionaries).
    std::vector<uint8_t> binary(Ref root) const;
    std::vector<uint8_t> xml(Ref root) const;

private:
    Ref append(void* node);
    Ref classNamed(std::string_view name);
    void* archive(Ref root) const;

    void* m_objects; // plist_t array
    std::map<std::string, Ref, std::less<>> m_classes;
};

} // namespace quorvel::sample
