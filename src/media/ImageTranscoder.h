#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ImageTranscoder {

// MIME types the attachment endpoint converts to JPEG on request.
inline constexpr std::array<std::string_view, 8> transcodableTypes{"image/heic", "image/heif", "image/jpeg",
                                                                   "image/png",  "image/tiff", "image/bmp",
                                                                   "image/webp", "image/avif"};
// MIME types every client shows as they are.
inline constexpr std::array<std::string_view, 4> universallyDecodable{"image/jpeg", "image/png", "image/gif",
                                                                      "image/bmp"};
// File-name extensions (lower case) that stand in for the types when an attachment has no MIME type.
inline constexpr std::array<std::string_view, 10> transcodableExtensions{
    "heic", "heif", "jpg", "jpeg", "png", "tiff", "tif", "bmp", "webp", "avif"};

bool isTranscodableType(std::string_view mimeType);
bool isUniversallyDecodable(std::string_view mimeType);
bool isTranscodableExtension(std::string_view extension);

// Width and height in pixels, after the image's orientation is applied.
struct Dimensions {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const Dimensions&) const = default;
};

// An image to decode: a file, or encoded bytes in memory (address-book photos are blobs).
class ImageSource {
public:
    static ImageSource file(std::string path) { return ImageSource(std::move(path), false); }
    static ImageSource data(std::string bytes) { return ImageSource(std::move(bytes), true); }

    bool inMemory() const { return m_inMemory; }
    // The path, or the bytes.
    const std::string& content() const { return m_content; }

private:
    ImageSource(std::string content, bool inMemory) : m_content(std::move(content)), m_inMemory(inMemory) {}
    std::string m_content;
    bool m_inMemory;
};

// Read from the header alone; no pixels are decoded.
std::optional<Dimensions> dimensions(const std::string& path);

// The image upright, scaled down (never up) so that neither side exceeds `maxDimension` (clamped to
// 32...8192), as JPEG of `quality` (clamped to 0.1...1.0). Absent when the file is not a readable image.
std::optional<std::string> jpeg(const std::string& path, int64_t maxDimension, double quality);

struct EncodedImage {
    std::string bytes;
    std::string mimeType;
};
// A square contact picture of `size` pixels (clamped to 32...1024) from the centre of the image: PNG when
// any pixel is transparent, JPEG otherwise.
std::optional<EncodedImage> avatar(const ImageSource& source, int64_t size);

} // namespace quorvel::ImageTranscoder
