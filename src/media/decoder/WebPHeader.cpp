#include "media/decoder/WebPHeader.h"

#include <cstring>

namespace quorvel::ImageCodec {

namespace {

uint32_t little(std::span<const char> bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

bool is(std::span<const char> bytes, size_t at, const char* text) {
    return std::memcmp(bytes.data() + at, text, std::strlen(text)) == 0;
}

} // namespace

std::optional<CanvasSize> webpCanvas(std::span<const char> bytes) {
    if (bytes.size() < 30 || !is(bytes, 0, "RIFF") || !is(bytes, 8, "WEBP"))
        return std::nullopt;
    if (is(bytes, 12, "VP8X"))
        return CanvasSize{int64_t{little(bytes, 24, 3)} + 1, int64_t{little(bytes, 27, 3)} + 1};
    if (is(bytes, 12, "VP8L") && static_cast<uint8_t>(bytes[20]) == 0x2F) {
        uint32_t bits = little(bytes, 21, 4);
        return CanvasSize{int64_t{bits & 0x3FFF} + 1, int64_t{(bits >> 14) & 0x3FFF} + 1};
    }
    if (is(bytes, 12, "VP8 ") && static_cast<uint8_t>(bytes[23]) == 0x9D &&
        static_cast<uint8_t>(bytes[24]) == 0x01 && static_cast<uint8_t>(bytes[25]) == 0x2A)
        return CanvasSize{int64_t{little(bytes, 26, 2) & 0x3FFF}, int64_t{little(bytes, 28, 2) & 0x3FFF}};
    return std::nullopt;
}

} // namespace quorvel::ImageCodec
