/*
 * Strict UTF-8 decoding, one code point at a time, with validation of a whole text built as a walk
 * over the decoder.
 */
#include "base/UTF8.h"

namespace quorvel::UTF8 {

CodePoint decodeAt(std::span<const uint8_t> bytes, size_t i) {
    uint8_t lead = bytes[i];
    if (lead < 0x80)
        return {lead, 1, true};
    size_t size;
    char32_t value;
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        value = lead & 0x07;
    } else {
        return {};
    }
    // A sequence cut off by the end of the bytes is invalid. The subtraction cannot wrap, since
    // `i` is inside `bytes`.
    if (size > bytes.size() - i)
        return {};
    for (size_t k = 1; k < size; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80)
            return {};
        value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    // C0 80 has well-formed bits but yields 0 from two bytes, below 0x80, so it is refused as
    // overlong.
    bool overlong =
        (size == 2 && value < 0x80) || (size == 3 && value < 0x800) || (size == 4 && value < 0x10000);
    if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {};
    return {value, size, true};
}

bool isValid(std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size();) {
        CodePoint c = decodeAt(bytes, i);
        if (!c.valid)
            return false;
        i += c.size;
    }
    return true;
}

} // namespace quorvel::UTF8
