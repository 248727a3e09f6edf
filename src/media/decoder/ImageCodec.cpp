#include "media/decoder/ImageCodec.h"

#include "media/decoder/ImageRedraw.h"
#include "media/decoder/WebPHeader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vips/vector.h>

namespace quorvel::ImageCodec {

namespace {

using DecoderProtocol::Limits;
using DecoderProtocol::Operation;
using DecoderProtocol::Request;
using DecoderProtocol::Response;
using DecoderProtocol::Status;
using vips::VImage;

constexpr int64_t minDimension = 32;
constexpr int64_t maxDimensionLimit = 8192;
constexpr int64_t minAvatarSide = 32;
constexpr int64_t maxAvatarSide = 1024;
constexpr double avatarQuality = 0.85;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The decoders our formats need, and no other, each asked only about its own format: attachments come
// from anyone, and libvips would otherwise hand unknown bytes to far less hardened loaders (ImageMagick's
// probe alone loads modules from disk). BMP has only the ImageMagick loader, which is allowed for bytes
// that start like a BMP.
std::optional<std::string> loaderFor(const std::string& bytes) {
    for (const char* loader : {"jpegload_buffer", "pngload_buffer", "heifload_buffer", "tiffload_buffer",
                               "webpload_buffer", "gifload_buffer"})
        if (vips_foreign_is_a_buffer(loader, bytes.data(), bytes.size()))
            return loader;
    vips_error_clear();
    if (startsWith(bytes, "BM") && bytes.size() > 26)
        return "magickload_buffer";
    return std::nullopt;
}

// The bytes as the library's buffer, without a copy; they outlive every image made from them.
class Blob {
public:
    explicit Blob(const std::string& bytes) : m_blob(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
    ~Blob() { vips_area_unref(VIPS_AREA(m_blob)); }
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    VipsBlob* get() const { return m_blob; }

private:
    VipsBlob* m_blob;
};

// Sequential access reads the header now and pixels only when asked for. Never through a temporary file:
// the library spills a large picture it must read at random to disk (a path to open, and a random name
// drawn from /dev/urandom), which the confinement forbids. Kept in memory instead, such a picture is
// bounded by the decoder's address-space limit, and one that does not fit is refused as too large.
VImage open(const std::string& bytes, const std::string& loader) {
    Blob blob(bytes);
    VImage image;
    vips::VOption* options = VImage::option()
                                 ->set("buffer", blob.get())
                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                 ->set("memory", true);
    VImage::call(loader.c_str(), options->set("out", &image));
    return image;
}

// Why the header's size is refused, naming the limit; absent when it is within them.
std::optional<std::string> overLimits(int64_t width, int64_t height, const Limits& limits) {
    std::string size = std::to_string(width) + " × " + std::to_string(height) + " pixels";
    if (std::max(width, height) > limits.maxSide)
        return size + ", over the limit of " + std::to_string(limits.maxSide) + " pixels a side";
    if (width * height > limits.maxPixels)
        return size + ", over the limit of " + std::to_string(limits.maxPixels / 1'000'000) + " megapixels";
    return std::nullopt;
}

bool ranOutOfMemory(const std::exception& failure) {
    if (dynamic_cast<const std::bad_alloc*>(&failure))
        return true;
    std::string_view what = failure.what();
    return what.find("out of memory") != std::string_view::npos ||
           what.find("unable to allocate") != std::string_view::npos;
}

// Upright and fitted within box × box, never enlarged, computed from the full image. A JPEG is decoded at
// a reduced scale where that suffices; other formats are opened without their embedded previews (for HEIF
// the thumbnail operation would otherwise pick the file's own small thumbnail).
VImage fitted(const std::string& bytes, const std::string& loader, int box) {
    auto options = [box] { return VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN); };
    if (loader == "jpegload_buffer") {
        Blob blob(bytes);
        return VImage::thumbnail_buffer(blob.get(), box, options());
    }
    return open(bytes, loader).thumbnail_image(box, options());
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

Response dimensions(const VImage& header) {
    Response response;
    response.status = Status::ok;
    response.width = header.width();
    response.height = header.height();
    // EXIF orientations 5 to 8 turn the image by a quarter. HEIF rotation is applied by the decoder, which
    // reports the turned size already.
    if (header.get_typeof(VIPS_META_ORIENTATION) == G_TYPE_INT && header.get_int(VIPS_META_ORIENTATION) > 4)
        std::swap(response.width, response.height);
    return response;
}

Response jpeg(const std::string& bytes, const std::string& loader, const Request& request) {
    int box = static_cast<int>(std::clamp(request.size, minDimension, maxDimensionLimit));
    VImage image = fitted(bytes, loader, box);
    Response response;
    response.bytes = encode(image, ".jpg", VImage::option()->set("Q", jpegQuality(request.quality)));
    if (!response.bytes.empty())
        response.status = Status::ok;
    response.mimeType = "image/jpeg";
    return response;
}

Response avatar(const std::string& bytes, const std::string& loader, const Request& request) {
    Response response;
    int64_t side = std::clamp(request.size, minAvatarSide, maxAvatarSide);
    VImage thumbnail = fitted(bytes, loader, static_cast<int>(2 * side));
    int square = std::min(thumbnail.width(), thumbnail.height());
    VImage cropped = thumbnail;
    try {
        cropped = thumbnail.extract_area((thumbnail.width() - square) / 2, (thumbnail.height() - square) / 2,
                                         square, square);
    } catch (const std::exception&) {
        vips_error_clear();
    }
    auto drawn = redraw(cropped, side);
    if (!drawn)
        return response;
    int quality = jpegQuality(avatarQuality);
    if (drawn->opaque) {
        response.bytes = encode(drawn->image.extract_band(0, VImage::option()->set("n", 3)), ".jpg",
                                VImage::option()->set("Q", quality));
        response.mimeType = "image/jpeg";
    } else {
        response.bytes = encode(drawn->image, ".png", VImage::option());
        response.mimeType = "image/png";
    }
    if (!response.bytes.empty())
        response.status = Status::ok;
    return response;
}

} // namespace

bool start() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("quorvel-decoder") == 0;
        if (!ok)
            return;
        // glib's shared random source reads /dev/urandom on its first use: that first use is now, while
        // files may still be opened.
        (void)g_random_int();
        // Every call reads different bytes; nothing is worth keeping between them.
        vips_cache_set_max(0);
        // A few workers each: the agent runs one decoder per two cores, and every worker's stack counts
        // against the decoder's address-space limit.
        vips_concurrency_set(2);
        // No code generated at run time: the vector compiler maps its code through a temporary file, and
        // memory both written and run is what an exploit wants.
        vips_vector_set_enabled(FALSE);
        // A broken picture's warnings are not worth a probe of standard error (the log writer asks what it
        // is connected to, which the decoder's confinement refuses); the answer says what failed.
        g_log_set_writer_func(
            [](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }, nullptr,
            nullptr);
    });
    return ok;
}

std::optional<Redrawn> redraw(const VImage& image, int64_t side) {
    if (!start() || side < 1 || side > maxDimensionLimit || image.get_image() == nullptr)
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

std::optional<std::string> encodeRGB(const uint8_t* pixels, int stride, int width, int height,
                                     int quarterTurns, int64_t box, int quality) {
    if (!start() || width < 1 || height < 1 || stride < width * 3)
        return std::nullopt;
    try {
        // Rows packed tightly first: the library's memory images have no stride of their own.
        std::string packed(static_cast<size_t>(width) * 3 * static_cast<size_t>(height), '\0');
        for (int y = 0; y < height; ++y)
            std::memcpy(packed.data() + static_cast<size_t>(y) * width * 3,
                        pixels + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 3);
        VImage image =
            VImage::new_from_memory(packed.data(), packed.size(), width, height, 3, VIPS_FORMAT_UCHAR);
        static constexpr VipsAngle angles[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180,
                                               VIPS_ANGLE_D270};
        image = image.rot(angles[((quarterTurns % 4) + 4) % 4]);
        int side = static_cast<int>(std::clamp(box, minDimension, maxDimensionLimit));
        image =
            image.thumbnail_image(side, VImage::option()->set("height", side)->set("size", VIPS_SIZE_DOWN));
        std::string bytes =
            encode(image.copy_memory(), ".jpg", VImage::option()->set("Q", std::clamp(quality, 1, 100)));
        if (bytes.empty())
            return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        vips_error_clear();
        return std::nullopt;
    }
}

Response handle(const Request& request, const std::string& bytes) {
    Response refused;
    if (!start())
        return refused;
    auto loader = loaderFor(bytes);
    if (!loader)
        return refused;
    auto tooLarge = [&](std::string detail) {
        refused.status = Status::tooLarge;
        refused.detail = std::move(detail);
        return refused;
    };
    if (auto canvas = webpCanvas(bytes))
        if (auto over = overLimits(canvas->width, canvas->height, request.limits))
            return tooLarge(*over);
    try {
        VImage header;
        try {
            header = open(bytes, *loader);
        } catch (const std::exception& failure) {
            // A header whose read alone takes more memory than the decoder has is a picture too large,
            // not something to pass on unchanged.
            if (!ranOutOfMemory(failure))
                throw;
            vips_error_clear();
            return tooLarge("too large to read within the decoder's memory");
        }
        if (auto over = overLimits(header.width(), header.height(), request.limits))
            return tooLarge(*over);
        switch (request.operation) {
        case Operation::dimensions:
            return dimensions(header);
        case Operation::jpeg:
            return jpeg(bytes, *loader, request);
        case Operation::avatar:
            return avatar(bytes, *loader, request);
        case Operation::audio:
        case Operation::poster:
        case Operation::video:
            break; // sound and video are the media codec's
        }
    } catch (const std::exception& failure) {
        vips_error_clear();
        if (ranOutOfMemory(failure))
            return tooLarge("too large to decode within the decoder's memory");
    }
    return refused;
}

} // namespace quorvel::ImageCodec
