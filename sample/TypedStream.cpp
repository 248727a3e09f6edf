/*
 * Builds the bytes of an archived attributed string in a single forward pass. A writer appends
 * each token to one growing buffer and remembers the strings and classes already written, so that
 * a repeated one shrinks to a reference number. attributedString drives it: the string object goes
 * first, then, for text that is not empty, the run with its attribute dictionary. Calls must
 * follow the order of the format, a type string before its value and an endObject for each
 * beginObject, because the writer does not check nesting.
 */
#include "sample/TypedStream.h"

#include <map>
#include <stdexcept>
#include <string>

namespace quorvel::sample::TypedStream {

namespace {

// Tag bytes of the format; references count from referenceBase in their own table (strings, or objects
// and classes together).
constexpr uint8_t tagInteger2 = 0x81;
constexpr uint8_t tagInteger4 = 0x82;
constexpr uint8_t tagNew = 0x84;
constexpr uint8_t tagNil = 0x85;
constexpr uint8_t tagEnd = 0x86;
// As a signed byte, the values below this one include the tags 0x81 to 0x86, so writeInteger never
// sends them in the one-byte form.
constexpr int referenceBase = -110; // 0x92

struct ClassInfo {
    const char* name;
    int version;
};

class Writer {
public:
    Writer() {
        m_out.push_back(4); // streamer version
        writeRawString("streamtyped");
        writeInteger(1000); // system version
    }

    // Takes the shortest form that holds the value: 100 is one byte, while 1000 becomes 0x81 0xE8
    // 0x03.
    void writeInteger(int64_t value) {
        if (value >= referenceBase && value <= 127) {
            m_out.push_back(static_cast<uint8_t>(static_cast<int8_t>(value)));
        } else if (value >= INT16_MIN && value <= INT16_MAX) {
            m_out.push_back(tagInteger2);
            appendLittleEndian(static_cast<uint64_t>(value), 2);
        } else if (value >= INT32_MIN && value <= INT32_MAX) {
            m_out.push_back(tagInteger4);
            appendLittleEndian(static_cast<uint64_t>(value), 4);
        } else {
            throw std::length_error("value too large for this archive writer");
        }
    }

    // Type strings and class names are shared: written once, then referred to.
    void writeSharedString(const std::string& text) {
        if (auto it = m_strings.find(text); it != m_strings.end()) {
            writeInteger(referenceBase + it->second);
            return;
        }
        // The size before insertion is the new string's number: the first gets 0 and is later
        // referred to as 0x92, the second as 0x93.
        int index = static_cast<int>(m_strings.size());
        m_strings.emplace(text, index);
        m_out.push_back(tagNew);
        writeRawString(text);
    }

    void writeType(const std::string& type) { writeSharedString(type); }

    // Starts an object of the class whose chain (the class first, up to its root) is given.
    void beginObject(std::initializer_list<ClassInfo> chain) {
        m_out.push_back(tagNew);
        // The object takes its number before its classes take theirs. For a first object with two
        // new classes, the object is 0 and the classes are 1 and 2; another order would shift
        // every later class reference.
        ++m_objects;
        writeClassChain(chain.begin(), chain.end());
    }
    void endObject() { m_out.push_back(tagEnd); }

    // A C string value: an object of its own holding a shared string.
    void writeCString(const std::string& text) {
        // It uses up a number in the object table although nothing refers back to it, and it has
        // neither a class nor an end tag.
        m_out.push_back(tagNew);
        ++m_objects;
        writeSharedString(text);
    }

    void writeBytes(std::string_view bytes) {
        writeInteger(static_cast<int64_t>(bytes.size()));
        m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    }

    std::vector<uint8_t> finish() && { return std::move(m_out); }

private:
    // Stops at the first class already written, since its ancestors went out with it; otherwise
    // the root is closed by a nil. In the immutable form NSObject is number 2, so the chain of the
    // inner NSString ends with the reference 0x94.
    void writeClassChain(const ClassInfo* it, const ClassInfo* end) {
        if (it == end) {
            m_out.push_back(tagNil);
            return;
        }
        if (auto known = m_classes.find(it->name); known != m_classes.end()) {
            writeInteger(referenceBase + known->second);
            return;
        }
        m_out.push_back(tagNew);
        m_classes.emplace(it->name, m_objects++);
        writeSharedString(it->name);
        writeInteger(it->version);
        writeClassChain(it + 1, end);
    }

    void writeRawString(std::string_view text) {
        writeInteger(static_cast<int64_t>(text.size()));
        m_out.insert(m_out.end(), text.begin(), text.end());
    }

    void appendLittleEndian(uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            m_out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    std::vector<uint8_t> m_out;
    std::map<std::string, int> m_strings;
    std::map<std::string, int> m_classes;
    int m_objects = 0;
};

// NSString lengths count UTF-16 code units.
int64_t utf16Length(std::string_view utf8) {
    int64_t units = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // Continuation bytes add nothing, and a four-byte sequence counts as two because it
        // becomes a surrogate pair.
        if ((c & 0xC0) == 0x80)
            continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

constexpr ClassInfo object{"NSObject", 0};
constexpr ClassInfo string{"NSString", 1};

void writeString(Writer& w, std::string_view text) {
    w.writeType("@");
    w.beginObject({string, object});
    w.writeType("+");
    w.writeBytes(text);
    w.endObject();
}

} // namespace

std::vector<uint8_t> attributedString(std::string_view text, bool mutableClasses) {
    Writer w;
    w.writeType("@");
    if (mutableClasses)
        w.beginObject({{"NSMutableAttributedString", 0}, {"NSAttributedString", 0}, object});
    else
        w.beginObject({{"NSAttributedString", 0}, object});

    w.writeType("@");
    if (mutableClasses)
        w.beginObject({{"NSMutableString", 1}, string, object});
    else
        w.beginObject({string, object});
    w.writeType("+");
    w.writeBytes(text);
    w.endObject();

    // Empty text gets no run and no dictionary; the outer object closes right after its string.
    if (int64_t length = utf16Length(text); length > 0) {
        // One attribute run over the whole string: (run number, length), then its attributes.
        w.writeType("iI");
        w.writeInteger(1);
        w.writeInteger(length);
        w.writeType("@");
        w.beginObject({{"NSDictionary", 0}, object});
        w.writeType("i");
        w.writeInteger(1);
        writeString(w, "__kIMMessagePartAttributeName");
        w.writeType("@");
        w.beginObject({{"NSNumber", 0}, {"NSValue", 0}, object});
        w.writeType("*");
        // The number is written as its type encoding first, then the value under that same type.
        w.writeCString("i");
        w.writeType("i");
        w.writeInteger(0);
        w.endObject();
        w.endObject();
    }
    w.endObject();
    return std::move(w).finish();
}

} // namespace quorvel::sample::TypedStream
