#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quorvel::ImageCodec {

struct CanvasSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const CanvasSize&) const = default;
};

// The canvas a WebP's header claims (extended, lossy or lossless form), read from its first 30 bytes
// alone: the image library's own header read of a huge WebP allocates its frame first and runs out of
// memory. Absent when the bytes are no WebP header this knows.
std::optional<CanvasSize> webpCanvas(std::span<const char> bytes);

} // namespace quorvel::ImageCodec
