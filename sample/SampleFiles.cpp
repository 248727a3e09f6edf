/*
 * Generates small media files from code: a test picture, and HEIC, JPEG, Motion JPEG movie and PDF
 * files. writeHEIC and writeJPEG keep the pixels as given and only record an orientation, so
 * callers pass the image as it is to be stored. The movie and PDF writers assemble the whole file
 * in memory, because their tables hold offsets and lengths of earlier parts, and then hand it to
 * writeBytes. HEIC depends on the build and on libheif's encoders, so call canWriteHEIC before
 * relying on writeHEIC.
 */
#include "sample/SampleFiles.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#ifdef QUORVEL_HAVE_HEIF_WRITER
#include <libheif/heif.h>
#endif

namespace quorvel::sample::SampleFiles {

namespace {

using vips::VImage;

// Flushes before testing the stream, because an error met later in the destructor would go
// unnoticed. A file that could not be opened ends in the same exception.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("could not write " + path);
}

// Puts the most significant byte first, as QuickTime expects: 600 in four bytes is 00 00 02 58.
// Higher bits that do not fit in `bytes` are dropped.
void appendBig(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The size field counts itself and the type, so an empty box has size 8. Content must be complete
// when passed in, which is why nested boxes are built from the inside out.
std::string box(const char* type, const std::string& content) {
    std::string out;
    appendBig(out, 8 + content.size(), 4);
    out.append(type, 4);
    return out + content;
}

#ifdef QUORVEL_HAVE_HEIF_WRITER
void check(heif_error error, const char* what) {
    if (error.code != heif_error_Ok)
        throw std::runtime_error(std::string(what) + ": " + error.message);
}

// A little-endian TIFF header with one IFD holding only the orientation tag.
std::string exifOrientation(int orientation) {
    // The lengths are given because the literals contain zero bytes, which would otherwise end the
    // string early.
    std::string exif("II\x2A\x00\x08\x00\x00\x00", 8);
    exif.append("\x01\x00", 2);                         // one entry
    exif.append("\x12\x01\x03\x00\x01\x00\x00\x00", 8); // 0x0112, SHORT, count 1
    // Little-endian order puts the low byte first, so orientation 6 is stored as 06 00 00 00.
    exif.push_back(static_cast<char>(orientation));     // the value, padded to four bytes
    exif.append(std::string(3, '\0'));
    exif.append(std::string(4, '\0')); // no next IFD
    return exif;
}
#endif

} // namespace

// Depends only on its arguments, so the same size and seed give the same picture: gradients with a
// disc, tinted by the seed.
VImage picture(int width, int height, int seed) {
    VImage xyz = VImage::xyz(width, height);
    VImage x = xyz[0], y = xyz[1];
    // The seed moves the centre between 0.3 and 0.7 of the width: at width 160, seed 0 gives 48
    // and seed 4 gives 112. Seeds that differ by five share the position and differ in tint.
    double cx = width * (0.3 + 0.4 * (seed % 5) / 4.0), cy = height / 2.0;
    VImage distance = ((x - cx).pow(2) + (y - cy).pow(2)).pow(0.5);
    VImage disc = (distance < height / 4.0).ifthenelse(60, 0);
    VImage red = x * (200.0 / width) + disc + (seed * 37 % 55);
    VImage green = y * (180.0 / height) + disc + (seed * 53 % 75);
    VImage blue = (x + y) * (120.0 / (width + height)) + disc + 90;
    // Sums can pass 255, as red may approach 200 + 60 + 54; the cast clips them instead of
    // wrapping around.
    return red.bandjoin(green).bandjoin(blue).cast(VIPS_FORMAT_UCHAR);
}

bool canWriteHEIC() {
#ifdef QUORVEL_HAVE_HEIF_WRITER
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
#else
    return false;
#endif
}

void writeHEIC(const std::string& path, const VImage& stored, int orientation) {
#ifdef QUORVEL_HAVE_HEIF_WRITER
    if (!canWriteHEIC())
        throw std::runtime_error("this libheif has no HEVC encoder");
    // The copy below assumes three bytes per pixel, so the image is brought to 8-bit sRGB and
    // bands after the third, such as alpha, are dropped.
    VImage rgb = stored.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    if (rgb.bands() > 3)
        rgb = rgb.extract_band(0, VImage::option()->set("n", 3));
    const int width = rgb.width(), height = rgb.height();
    size_t size = 0;
    // libvips allocates this buffer with GLib, so it has to be released with g_free.
    std::unique_ptr<uint8_t, decltype(&g_free)> pixels(static_cast<uint8_t*>(rgb.write_to_memory(&size)),
                                                       g_free);

    // Raw libheif pointers move into owners right after their check, so a later check that throws
    // still releases them. Owners are destroyed in reverse order, which keeps the context alive
    // until the encoder and the handle are gone.
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    heif_encoder* rawEncoder = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder), "encoder");
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder, heif_encoder_release);
    check(heif_encoder_set_lossy_quality(encoder.get(), 85), "quality");

    heif_image* rawImage = nullptr;
    check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage),
          "image");
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    check(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8), "plane");
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    // Copies row by row because the plane's stride may exceed the row: at width 5 a row has 15
    // bytes, and a stride of 16 would leave one unused.
    for (int row = 0; row < height; ++row)
        std::copy_n(pixels.get() + static_cast<size_t>(row) * width * 3, static_cast<size_t>(width) * 3,
                    plane + static_cast<size_t>(row) * stride);

    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    // libheif numbers orientations 1 to 8 as Exif does, so a cast is enough. The same value goes
    // into the Exif block below, so the two agree.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    heif_image_handle* rawHandle = nullptr;
    check(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &rawHandle),
          "encode");
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        rawHandle, heif_image_handle_release);
    std::string exif = exifOrientation(orientation);
    check(heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(),
                                         static_cast<int>(exif.size())),
          "exif");
    // Encoding and metadata stay in the context until this call, so a failure before it leaves the
    // path untouched.
    check(heif_context_write_to_file(context.get(), path.c_str()), "write");
#else
    (void)path;
    (void)stored;
    (void)orientation;
    throw std::runtime_error("built without libheif");
#endif
}

void writeJPEG(const std::string& path, const VImage& stored, int orientation) {
    // The tag is set on a copy, since a VImage is a reference to a shared image and the caller's
    // metadata would change too.
    VImage copy = stored.copy();
    copy.set(VIPS_META_ORIENTATION, orientation);
    copy.jpegsave(path.c_str(), VImage::option()->set("Q", 85));
}

void writeMovie(const std::string& path, int frames, int framesPerSecond) {
    const int width = 160, height = 120;
    // Integer division: 10 frames a second gives 60 ticks each, so 5 frames last 300 ticks, or
    // half a second. The rate must lie between 1 and 600, and only divisors of 600 are exact: 7
    // gives 85 ticks.
    const uint32_t timescale = 600, frameDuration = timescale / framesPerSecond,
                   duration = frameDuration * static_cast<uint32_t>(frames);
    std::string ftyp;
    ftyp.append("qt  ");
    appendBig(ftyp, 0x200, 4);
    ftyp.append("qt  ");
    ftyp = box("ftyp", ftyp);

    // Motion JPEG: every frame is a JPEG of its own, so the image library is the whole encoder.
    std::string media;
    std::vector<uint32_t> sizes;
    for (int i = 0; i < frames; ++i) {
        void* buffer = nullptr;
        size_t length = 0;
        // The frame number is the seed, so the disc steps to the right and starts over every five
        // frames.
        picture(width, height, i).write_to_buffer(".jpg", &buffer, &length, VImage::option()->set("Q", 80));
        media.append(static_cast<const char*>(buffer), length);
        sizes.push_back(static_cast<uint32_t>(length));
        g_free(buffer);
    }
    std::string mdat = box("mdat", media);
    // Chunk offsets count from the start of the file. The ftyp box takes 20 bytes and the mdat
    // header 8, so the first frame starts at byte 28.
    const uint64_t firstFrameOffset = ftyp.size() + 8;

    auto fullBox = [](const char* type, const std::string& content) {
        return box(type, std::string(4, '\0') + content); // version 0, no flags
    };
    // The identity matrix: 0x00010000 is 1.0 in 16.16 fixed point, while the last entry is 2.30,
    // where 1.0 is 0x40000000.
    auto matrix = [] {
        std::string out;
        for (uint32_t value : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
            appendBig(out, value, 4);
        return out;
    };

    std::string mvhd;
    appendBig(mvhd, 0, 8); // created, modified
    appendBig(mvhd, timescale, 4);
    appendBig(mvhd, duration, 4);
    appendBig(mvhd, 0x00010000, 4); // rate 1.0
    appendBig(mvhd, 0x0100, 2);     // volume 1.0
    mvhd.append(std::string(10, '\0'));
    mvhd += matrix();
    mvhd.append(std::string(24, '\0'));
    appendBig(mvhd, 2, 4); // next track id

    std::string tkhd;
    appendBig(tkhd, 0, 8); // created, modified
    appendBig(tkhd, 1, 4); // track id
    appendBig(tkhd, 0, 4);
    appendBig(tkhd, duration, 4);
    appendBig(tkhd, 0, 8);
    appendBig(tkhd, 0, 8); // layer, alternate group, volume, reserved
    tkhd += matrix();
    // Track sizes are 16.16 fixed point, so 160 is stored as 0x00A00000.
    appendBig(tkhd, static_cast<uint64_t>(width) << 16, 4);
    appendBig(tkhd, static_cast<uint64_t>(height) << 16, 4);
    // Boxed here by hand because fullBox would write zero flags. The result is already a whole box
    // and must not be wrapped again below.
    tkhd = box("tkhd", std::string("\0\0\0\x03", 4) + tkhd); // enabled, in the movie

    // The media uses the movie's timescale, so one duration serves here, in mvhd and in tkhd. With
    // another timescale here, this duration and the one in stts would have to be converted.
    std::string mdhd;
    appendBig(mdhd, 0, 8);
    appendBig(mdhd, timescale, 4);
    appendBig(mdhd, duration, 4);
    appendBig(mdhd, 0x55C4, 2); // language "und"
    appendBig(mdhd, 0, 2);

    auto handler = [&](const char* component, const char* subtype, const std::string& name) {
        std::string out(component, 4);
        out.append(subtype, 4);
        out.append(std::string(12, '\0'));
        // The name is a Pascal string, a length byte and then the characters, so it can have at
        // most 255 of them.
        out.push_back(static_cast<char>(name.size()));
        out += name;
        return fullBox("hdlr", out);
    };

    std::string sampleEntry;
    sampleEntry.append(std::string(6, '\0'));
    appendBig(sampleEntry, 1, 2);   // data reference index
    appendBig(sampleEntry, 0, 8);   // version, revision, vendor
    appendBig(sampleEntry, 0, 4);   // temporal quality
    appendBig(sampleEntry, 512, 4); // spatial quality
    appendBig(sampleEntry, width, 2);
    appendBig(sampleEntry, height, 2);
    appendBig(sampleEntry, 72u << 16, 4);
    appendBig(sampleEntry, 72u << 16, 4);
    appendBig(sampleEntry, 0, 4);
    appendBig(sampleEntry, 1, 2); // frames per sample
    std::string compressor = "Photo - JPEG";
    // A fixed field of 32 bytes: the length 12, the twelve characters and zeros to the end.
    std::string compressorName(32, '\0');
    compressorName[0] = static_cast<char>(compressor.size());
    compressorName.replace(1, compressor.size(), compressor);
    sampleEntry += compressorName;
    appendBig(sampleEntry, 24, 2);     // depth
    appendBig(sampleEntry, 0xFFFF, 2); // no colour table
    std::string stsd;
    appendBig(stsd, 1, 4);
    stsd += box("jpeg", sampleEntry);

    // All frames form one chunk, so stts, stsc and stco need one entry each. A reader finds a
    // frame by adding the sizes before it to the chunk's offset, so `sizes` must keep the order in
    // which the frames were appended to `media`.
    std::string stts, stsc, stsz, stco;
    appendBig(stts, 1, 4);
    appendBig(stts, sizes.size(), 4);
    appendBig(stts, frameDuration, 4);
    appendBig(stsc, 1, 4);
    appendBig(stsc, 1, 4);
    appendBig(stsc, sizes.size(), 4);
    appendBig(stsc, 1, 4);
    // Zero here says that sizes differ, so the table that follows lists one for each frame.
    appendBig(stsz, 0, 4);
    appendBig(stsz, sizes.size(), 4);
    for (uint32_t size : sizes)
        appendBig(stsz, size, 4);
    appendBig(stco, 1, 4);
    appendBig(stco, firstFrameOffset, 4);
    std::string stbl = box("stbl", fullBox("stsd", stsd) + fullBox("stts", stts) + fullBox("stsc", stsc) +
                                       fullBox("stsz", stsz) + fullBox("stco", stco));

    std::string dref;
    appendBig(dref, 1, 4);
    dref += box("alis", std::string("\0\0\0\x01", 4)); // the data is in this file
    std::string vmhd("\0\0\0\x01", 4);
    vmhd.append(std::string(8, '\0'));
    std::string minf = box("minf", box("vmhd", vmhd) + handler("dhlr", "alis", "DataHandler") +
                                       box("dinf", fullBox("dref", dref)) + stbl);
    std::string mdia = box("mdia", fullBox("mdhd", mdhd) + handler("mhlr", "vide", "VideoHandler") + minf);
    std::string moov = box("moov", fullBox("mvhd", mvhd) + box("trak", tkhd + mdia));
    // The order has to match firstFrameOffset: anything placed before mdat would shift the frames
    // away from the offset in stco.
    writeBytes(path, ftyp + mdat + moov);
}

void writePDF(const std::string& path, const std::string& text) {
    std::string escaped;
    for (char c : text) {
        // Parentheses delimit a PDF string and the backslash escapes, so each gets a backslash in
        // front. Other bytes pass unchanged.
        if (c == '\\' || c == '(' || c == ')')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    std::string content = "BT /F1 18 Tf 24 112 Td (" + escaped + ") Tj ET\n";
    // A route of short strokes under the text, so the page shows more than a line of type.
    content += "0.2 0.5 0.3 RG 3 w 24 40 m\n";
    // Points run from x 28 to 264 and stay between y 40 and 62, below the text at 112 and within
    // the page. The first is 28 54, as 37 % 23 is 14.
    for (int i = 1; i <= 60; ++i)
        content += std::to_string(24 + i * 4) + " " + std::to_string(40 + (i * 37 % 23)) + " l\n";
    content += "S\n";
    // An object's number is its position here plus one, and references such as "4 0 R" rely on it:
    // adding or moving an entry means renumbering them.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 144] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points to the object's first byte. The first
        // is 9, the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    // The count includes entry 0, the head of the free list, so five objects give 6, as in the
    // trailer's /Size.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        // Each entry must be exactly 20 bytes, so the offset is padded to ten digits: 9 becomes
        // 0000000009. The space before the line break belongs to that length.
        std::string number = std::to_string(offset);
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    writeBytes(path, pdf);
}

} // namespace quorvel::sample::SampleFiles
