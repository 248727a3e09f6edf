#include "media/ImageTranscoder.h"

#include "media/ImageRedraw.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

namespace quorvel::ImageTranscoder {

namespace {

using vips::VImage;

constexpr int64_t minDimension = 32;
constexpr int64_t maxDimensionLimit = 8192;
constexpr int64_t minAvatarSide = 32;
constexpr int64_t maxAvatarSide = 1024;
constexpr double avatarQuality = 0.85;

bool started() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("quorvel") == 0;
        // Every call reads a different file, and a cached load would outlive a file replaced on disk.
        if (ok)
            vips_cache_set_max(0);
    });
    return ok;
}

template <size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool looksLikeBMP(const ImageSource& source) {
    if (source.inMemory())
        return startsWith(source.content(), "BM");
    std::ifstream file(source.content(), std::ios::binary);
    char head[2] = {};
    return file.read(head, 2) && head[0] == 'B' && head[1] == 'M';
}

// The decoders our formats need, and no other: attachments come from anyone, and libvips would otherwise
// hand unknown files to far less hardened loaders. BMP has only the ImageMagick loader, which is allowed
// for files that start like a BMP.
std::optional<std::string> loaderFor(const ImageSource& source) {
    const std::string& content = source.content();
    const char* found = source.inMemory() ? vips_foreign_find_load_buffer(content.data(), content.size())
                                          : vips_foreign_find_load(content.c_str());
    if (!found) {
        vips_error_clear();
        return std::nullopt;
    }
    std::string loader = found;
    for (std::string_view allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadHeif",
                                     "VipsForeignLoadTiff", "VipsForeignLoadWebp", "VipsForeignLoadGif"})
        if (startsWith(loader, allowed))
            return loader;
    if (startsWith(loader, "VipsForeignLoadMagick") && looksLikeBMP(source))
        return loader;
    return std::nullopt;
}

VImage open(const ImageSource& source) {
    auto options = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL);
    if (source.inMemory())
        return VImage::new_from_buffer(source.content().data(), source.content().size(), "", options);
    return VImage::new_from_file(source.content().c_str(), options);
}

// Upright and fitted within box × box, never enlarged, computed from the full image. A JPEG file is
// decoded at a reduced scale where that suffices; other formats are opened without their embedded
// previews (for HEIF the thumbnail operation would otherwise pick the file's own small thumbnail).
VImage fitted(const ImageSource& source, const std::string& loader, int box) {
    auto options = [box] { return VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN); };
    if (!source.inMemory() && startsWith(loader, "VipsForeignLoadJpeg"))
        return VImage::thumbnail(source.content().c_str(), box, options());
    return open(source).thumbnail_image(box, options());
}

std::string encode(const VImage& image, const char* suffix, vips::VOption* options) {
    void* buffer = nullptr;
    size_t length = 0;
    image.write_to_buffer(suffix, &buffer, &length, options);
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

int jpegQuality(double quality) {
    if (!std::isfinite(quality))
        quality = 1.0;
    return static_cast<int>(std::lround(std::clamp(quality, 0.1, 1.0) * 100));
}

// sRGB, 8 bits, with an alpha band.
VImage toRGBA(VImage image) {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() == 3)
        image = image.bandjoin_const({255});
    else if (image.bands() > 4)
        image = image.extract_band(0, VImage::option()->set("n", 4));
    return image;
}

} // namespace

bool isTranscodableType(std::string_view mimeType) {
    return contains(transcodableTypes, mimeType);
}
bool isUniversallyDecodable(std::string_view mimeType) {
    return contains(universallyDecodable, mimeType);
}
bool isTranscodableExtension(std::string_view extension) {
    return contains(transcodableExtensions, extension);
}

std::optional<Dimensions> dimensions(const std::string& path) {
    if (!started())
        return std::nullopt;
    ImageSource source = ImageSource::file(path);
    if (!loaderFor(source))
        return std::nullopt;
    try {
        // Sequential access reads the header now and pixels only when asked for.
        VImage image = open(source);
        Dimensions size{image.width(), image.height()};
        // EXIF orientations 5 to 8 turn the image by a quarter. HEIF rotation is applied by the decoder,
        // which reports the turned size already.
        if (image.get_typeof(VIPS_META_ORIENTATION) == G_TYPE_INT && image.get_int(VIPS_META_ORIENTATION) > 4)
            std::swap(size.width, size.height);
        return size;
    } catch (const std::exception&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<std::string> jpeg(const std::string& path, int64_t maxDimension, double quality) {
    if (!started())
        return std::nullopt;
    ImageSource source = ImageSource::file(path);
    auto loader = loaderFor(source);
    if (!loader)
        return std::nullopt;
    try {
        int box = static_cast<int>(std::clamp(maxDimension, minDimension, maxDimensionLimit));
        VImage image = fitted(source, *loader, box);
        std::string bytes = encode(image, ".jpg", VImage::option()->set("Q", jpegQuality(quality)));
        if (bytes.empty())
            return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<Redrawn> redraw(const VImage& image, int64_t side) {
    if (!started() || side < 1 || side > maxDimensionLimit || image.get_image() == nullptr)
        return std::nullopt;
    try {
        int square = static_cast<int>(side);
        VImage drawn = toRGBA(image).thumbnail_image(
            square,
            VImage::option()->set("height", square)->set("size", VIPS_SIZE_FORCE)->set("no_rotate", true));
        if (drawn.width() != square || drawn.height() != square)
            drawn = drawn.embed(0, 0, square, square, VImage::option()->set("extend", VIPS_EXTEND_COPY))
                        .extract_area(0, 0, square, square);
        // Materialised once: the opacity test and the encoder read the same pixels.
        drawn = drawn.copy_memory();
        bool opaque = drawn.extract_band(3).min() >= 255;
        return Redrawn{drawn, opaque};
    } catch (const std::exception&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<EncodedImage> avatar(const ImageSource& source, int64_t size) {
    if (!started())
        return std::nullopt;
    auto loader = loaderFor(source);
    if (!loader)
        return std::nullopt;
    try {
        int64_t side = std::clamp(size, minAvatarSide, maxAvatarSide);
        VImage thumbnail = fitted(source, *loader, static_cast<int>(2 * side));
        int square = std::min(thumbnail.width(), thumbnail.height());
        VImage cropped = thumbnail;
        try {
            cropped = thumbnail.extract_area((thumbnail.width() - square) / 2,
                                             (thumbnail.height() - square) / 2, square, square);
        } catch (const std::exception&) {
            vips_error_clear();
        }
        auto drawn = redraw(cropped, side);
        if (!drawn)
            return std::nullopt;
        int quality = jpegQuality(avatarQuality);
        EncodedImage result;
        if (drawn->opaque) {
            result.bytes = encode(drawn->image.extract_band(0, VImage::option()->set("n", 3)), ".jpg",
                                  VImage::option()->set("Q", quality));
            result.mimeType = "image/jpeg";
        } else {
            result.bytes = encode(drawn->image, ".png", VImage::option());
            result.mimeType = "image/png";
        }
        if (result.bytes.empty())
            return std::nullopt;
        return result;
    } catch (const std::exception&) {
        vips_error_clear();
        return std::nullopt;
    }
}

} // namespace quorvel::ImageTranscoder
