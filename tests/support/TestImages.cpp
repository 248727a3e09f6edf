#include "TestImages.h"

#include "sample/SampleFiles.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#ifdef QUORVEL_HAVE_HEIF_WRITER
#include <libheif/heif.h>
#endif

namespace quorvel::test {

using vips::VImage;

VImage solidImage(int width, int height, std::vector<double> rgb, int alpha) {
    if (alpha >= 0)
        rgb.push_back(alpha);
    // The new image gets one band per value in `rgb`, so an added alpha becomes the fourth.
    VImage image = VImage::black(width, height).new_from_image(rgb).cast(VIPS_FORMAT_UCHAR);
    return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage halvesImage(int width, int height) {
    VImage left = solidImage(width / 2, height, {255, 0, 0});
    // The right half takes the odd column: width 7 gives 3 and 4.
    VImage right = solidImage(width - width / 2, height, {0, 0, 255});
    return left.join(right, VIPS_DIRECTION_HORIZONTAL);
}

VImage decoded(const std::string& bytes) {
    // Finding the loader needs the library started, which nothing else in a test may have done.
    static const bool started = VIPS_INIT("quorvel-tests") == 0;
    (void)started;
    return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

std::vector<double> pixelOf(const std::string& bytes, int x, int y) {
    return decoded(bytes).getpoint(x, y);
}

bool near(const std::vector<double>& pixel, std::vector<double> expected, double tolerance) {
    // Missing bands fail, but extra ones, such as alpha, are ignored.
    if (pixel.size() < expected.size())
        return false;
    for (size_t i = 0; i < expected.size(); ++i)
        if (std::abs(pixel[i] - expected[i]) > tolerance)
            return false;
    return true;
}

bool canWriteHEIC() {
    return sample::SampleFiles::canWriteHEIC();
}

#ifdef QUORVEL_HAVE_HEIF_WRITER
namespace {
heif_image* heifImage(const VImage& source) {
    VImage rgb = source.cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    auto* pixels = static_cast<uint8_t*>(rgb.write_to_memory(&size));
    heif_image* image = nullptr;
    heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, rgb.width(), rgb.height(), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // libheif may pad its rows, so they are copied one by one: the source advances by width × 3
    // bytes, the plane by its stride. The source must have three bands.
    for (int row = 0; row < rgb.height(); ++row)
        std::copy_n(pixels + static_cast<size_t>(row) * rgb.width() * 3, static_cast<size_t>(rgb.width()) * 3,
                    plane + static_cast<size_t>(row) * stride);
    g_free(pixels);
    return image;
}
} // namespace
#endif

void writeHEICWithThumbnail(const std::string& path, const VImage& main, const VImage& thumbnail) {
#ifdef QUORVEL_HAVE_HEIF_WRITER
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    heif_image* mainImage = heifImage(main);
    heif_image* thumbImage = heifImage(thumbnail);
    heif_image_handle* handle = nullptr;
    heif_image_handle* thumbHandle = nullptr;
    // Each step runs only if the one before succeeded, and the releases below run either way. The
    // thumbnail's box is half the longer side: 32 for a 64 × 48 image.
    heif_error error = heif_context_encode_image(context, mainImage, encoder, nullptr, &handle);
    if (error.code == heif_error_Ok)
        error = heif_context_encode_thumbnail(context, thumbImage, handle, encoder, nullptr,
                                              std::max(main.width(), main.height()) / 2, &thumbHandle);
    if (error.code == heif_error_Ok)
        error = heif_context_write_to_file(context, path.c_str());
    heif_image_handle_release(thumbHandle);
    heif_image_handle_release(handle);
    heif_image_release(thumbImage);
    heif_image_release(mainImage);
    heif_encoder_release(encoder);
    heif_context_free(context);
    if (error.code != heif_error_Ok)
        throw std::runtime_error(error.message);
#else
    (void)path;
    (void)main;
    (void)thumbnail;
    throw std::runtime_error(noHEICWriter);
#endif
}

std::string encodedAs(const vips::VImage& image, const char* suffix) {
    void* buffer = nullptr;
    size_t length = 0;
    image.write_to_buffer(suffix, &buffer, &length);
    std::string bytes(static_cast<const char*>(buffer), length);
    // libvips allocates the buffer with GLib, so g_free releases it once the string has its copy.
    g_free(buffer);
    return bytes;
}

namespace {

uint32_t crc32(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (char c : bytes) {
        // The cast keeps a negative char from spreading its sign into the upper bits.
        crc ^= static_cast<uint8_t>(c);
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied only for a set bit.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

void putBigEndian(std::string& bytes, size_t at, uint32_t value) {
    // The shifts are 24, 16, 8 and 0, so 0x01020304 is stored as 01 02 03 04.
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

} // namespace

// A well-formed PNG head that claims `width` × `height` pixels, followed by the pixels of an 8 × 8 picture.
std::string claimingPNG(uint32_t width, uint32_t height) {
    std::string png = encodedAs(solidImage(8, 8, {255, 0, 0}), ".png");
    // After the 8-byte signature, the 4-byte length and "IHDR", the width is at 16 and the height
    // at 20; the checksum follows the 13 data bytes, at 29. It must be computed last, over the
    // changed sizes, or a decoder that checks it rejects the head.
    putBigEndian(png, 16, width);
    putBigEndian(png, 20, height);
    putBigEndian(png, 29, crc32(std::string_view(png).substr(12, 17))); // "IHDR" and its 13 bytes
    return png;
}

std::string claimingWebP(uint32_t width, uint32_t height) {
    std::string encoded = encodedAs(solidImage(8, 8, {0, 128, 255}), ".webp[lossless,strip]");
    // The lossless chunk alone, in a RIFF of its own: "RIFF", the size, "WEBP", "VP8L", the chunk's size,
    // the signature byte; then 14 bits of width - 1 and 14 of height - 1, least significant first.
    size_t chunk = encoded.find("VP8L");
    uint32_t chunkBytes = 0;
    for (int i = 0; i < 4; ++i)
        chunkBytes |= static_cast<uint32_t>(static_cast<uint8_t>(encoded[chunk + 4 + i])) << (8 * i);
    std::string body = "WEBP" + encoded.substr(chunk, 8 + chunkBytes + (chunkBytes & 1));
    std::string webp = "RIFF";
    for (int i = 0; i < 4; ++i)
        webp.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xFF));
    webp += body;
    const size_t at = 21;
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits |= static_cast<uint32_t>(static_cast<uint8_t>(webp[at + i])) << (8 * i);
    bits = (bits & 0xF0000000u) | ((width - 1) & 0x3FFF) | (((height - 1) & 0x3FFF) << 14);
    for (int i = 0; i < 4; ++i)
        webp[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return webp;
}

} // namespace quorvel::test
