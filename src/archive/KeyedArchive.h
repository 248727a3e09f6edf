#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// A keyed archive (the property list NSKeyedArchiver writes, binary or XML) read without the classes
// that wrote it: "$objects" holds the archived values, "$top" names the roots, and references between
// values are UIDs into "$objects". Values are views that resolve references as they are asked for, so
// only what a caller reads is decoded.
class KeyedArchive {
public:
    class Value;

    // Absent when the bytes are not a property list, or not one with "$top" and "$objects".
    static std::optional<KeyedArchive> read(std::span<const uint8_t> bytes);

    KeyedArchive(KeyedArchive&&) noexcept;
    KeyedArchive& operator=(KeyedArchive&&) noexcept;
    ~KeyedArchive();

    // The value that "$top" names `key` (usually "root").
    Value top(std::string_view key) const;
    size_t objectCount() const;

private:
    struct Storage;
    explicit KeyedArchive(std::unique_ptr<Storage> storage);
    std::unique_ptr<Storage> m_storage;
};

// One archived value. It borrows from its archive and must not outlive it.
class KeyedArchive::Value {
public:
    enum class Kind {
        absent, // a missing key, the "$null" entry, a reference out of range or back into its own owner
        string,
        integer,
        real,
        boolean,
        data,
        date,
        url,
        array,
        dictionary,
        object, // any other class: a generic node of encoded keys
    };

    // References are followed at most this deep; deeper ones read as absent.
    static constexpr size_t maxDepth = 64;

    Value() = default;

    Kind kind() const;
    bool present() const { return kind() != Kind::absent; }
    // The "$classname" of an archived object (Foundation ones included); absent for plain values.
    std::optional<std::string> className() const;

    // Plain strings and NSString / NSMutableString objects.
    std::optional<std::string> string() const;
    std::optional<int64_t> integer() const;
    std::optional<double> real() const;
    std::optional<bool> boolean() const;
    // Plain data and NSData / NSMutableData objects; the bytes live in the archive.
    std::optional<std::span<const uint8_t>> data() const;
    // NSDate: seconds since 2001-01-01 UTC.
    std::optional<double> date() const;
    // NSURL: "NS.relative" resolved against "NS.base".
    std::optional<std::string> url() const;

    // NSArray, NSSet, NSOrderedSet and their mutable forms ("NS.objects").
    std::vector<Value> elements() const;
    // NSDictionary and NSMutableDictionary ("NS.keys" paired with "NS.objects").
    std::vector<std::pair<Value, Value>> entries() const;
    // The entry of a dictionary whose key is the string `key`.
    Value entry(std::string_view key) const;

    // The value an archived object encoded under `key`.
    Value member(std::string_view key) const;

private:
    friend class KeyedArchive;
    struct Trail;
    Value(const Storage* storage, void* node, std::shared_ptr<const Trail> trail);
    // Resolves `node` as seen from this value: follows a reference, or takes an inline value as it is.
    Value child(void* node) const;
    void* dictionary() const;

    const Storage* m_storage = nullptr;
    void* m_node = nullptr; // plist_t of the resolved value
    std::shared_ptr<const Trail> m_trail;
};

} // namespace quorvel
