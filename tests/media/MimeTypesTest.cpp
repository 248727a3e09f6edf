/*
 * Pins how MimeTypes gets a MIME type from a type identifier, a file name or a file's first bytes.
 * The tests are mostly tables, and each loop prints the row's input or label on failure, so a
 * broken row names itself. The from() tests give the clues alone and then together, which fixes
 * the order in which they are tried. The sniff() tests write small files to a temporary directory
 * and read them back. Where the answer must not depend on the default registry, a FixedRegistry is
 * passed in.
 */
#include "media/MimeTypes.h"

#include "platform/TypeRegistry.h"
#include "support/TempDirectory.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::string_literals;
using test::TempDirectory;
using test::writeWholeFile;

namespace {

// A registry that knows only what a test tells it.
class FixedRegistry : public platform::TypeRegistry {
public:
    // Empty fields stand for knowing nothing; a test fills one pair or both.
    std::string identifier, identifierType, extension, extensionType;

    // Without the empty check, a registry nobody filled would match an empty id and return an
    // engaged optional holding an empty type. The comparison is exact, so a test must set the
    // spelling MimeTypes passes on.
    std::optional<std::string> mimeTypeForIdentifier(std::string_view id) const override {
        return !identifier.empty() && id == identifier ? std::optional(identifierType) : std::nullopt;
    }
    // Extensions arrive without their dot: for "a.heic" the field has to be "heic".
    std::optional<std::string> mimeTypeForExtension(std::string_view ext) const override {
        return !extension.empty() && ext == extension ? std::optional(extensionType) : std::nullopt;
    }
};

// Four signature bytes and twelve zeros make 16 bytes, above the 12-byte minimum that the sniffing
// test pins.
const std::string jpegHead = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(12, '\0');

} // namespace

// Name and path stay null, so a type can come from nothing but the identifier.
TEST(MimeTypesTest, TypeIdentifiersOfMessagesAttachmentsAreKnown) {
    std::pair<const char*, const char*> cases[] = {
        {"public.jpeg", "image/jpeg"},
        {"public.heic", "image/heic"},
        {"public.heif", "image/heif"},
        {"public.png", "image/png"},
        {"com.compuserve.gif", "image/gif"},
        {"public.tiff", "image/tiff"},
        {"org.webmproject.webp", "image/webp"},
        {"public.avif", "image/avif"},
        {"com.microsoft.bmp", "image/bmp"},
        {"public.mpeg-4", "video/mp4"},
        {"public.mpeg-4-audio", "audio/mp4"},
        {"com.apple.quicktime-movie", "video/quicktime"},
        {"com.apple.coreaudio-format", "audio/x-caf"},
        {"org.3gpp.adaptive-multi-rate-audio", "audio/amr"},
        {"public.mp3", "audio/mpeg"},
        {"com.apple.m4a-audio", "audio/x-m4a"},
        {"com.adobe.pdf", "application/pdf"},
        {"public.vcard", "text/vcard"},
        {"public.plain-text", "text/plain"},
        {"public.utf8-plain-text", "text/plain"},
        {"public.zip-archive", "application/zip"},
        {"com.apple.ical.ics", "text/calendar"},
        {"com.apple.pkpass", "application/vnd.apple.pkpass"},
        {"Public.JPEG", "image/jpeg"}, // identifiers ignore case
    };
    // The result is an optional compared with plain text, which is equal only if it holds that
    // very value; an unknown type fails the row.
    for (auto [uti, type] : cases)
        EXPECT_EQ(MimeTypes::from(uti, std::nullopt, std::nullopt), type) << uti;
}

// No path is given and none of these files exist, so the name alone must decide. That holds for
// the row with a whole "~/Library" path too, which is passed as a name.
TEST(MimeTypesTest, FileNameExtensionsOfMessagesAttachmentsAreKnown) {
    std::pair<const char*, const char*> cases[] = {
        {"IMG_0001.JPG", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"IMG_0002.HEIC", "image/heic"},
        {"scan.heif", "image/heif"},
        {"shot.png", "image/png"},
        {"loop.gif", "image/gif"},
        {"fax.tif", "image/tiff"},
        {"fax.tiff", "image/tiff"},
        {"sticker.webp", "image/webp"},
        {"new.avif", "image/avif"},
        {"old.bmp", "image/bmp"},
        {"clip.mp4", "video/mp4"},
        {"IMG_0003.MOV", "video/quicktime"},
        {"Audio Message.caf", "audio/x-caf"},
        {"voice.amr", "audio/amr"},
        {"song.mp3", "audio/mpeg"},
        {"memo.m4a", "audio/x-m4a"},
        {"ticket.pdf", "application/pdf"},
        {"Jane Doe.vcf", "text/vcard"},
        {"notes.txt", "text/plain"},
        {"bundle.zip", "application/zip"},
        {"invite.ics", "text/calendar"},
        {"boarding.pkpass", "application/vnd.apple.pkpass"},
        {"~/Library/Messages/Attachments/ab/11/GUID/IMG_0004.Png", "image/png"},
        {"archive.tar.zip", "application/zip"}, // the last dot counts
    };
    for (auto [name, type] : cases)
        EXPECT_EQ(MimeTypes::from(std::nullopt, name, std::nullopt), type) << name;
}

TEST(MimeTypesTest, ResolutionTriesIdentifierThenNameThenFileBytes) {
    TempDirectory dir;
    // "blob" has no extension but holds JPEG bytes. Rows that also carry a PNG identifier or a GIF
    // name show that the earlier clue wins over what the file contains.
    std::string jpeg = dir.file("blob");
    writeWholeFile(jpeg, jpegHead);
    std::optional<std::string> none;
    // An empty type means that from() must return nothing. The "missing" path is inside the
    // directory but is never written, so a failed read has to end the same way as having no clue.
    struct Case {
        const char* what;
        std::optional<std::string> uti, filename, path, type;
    } cases[] = {
        {"identifier first", "public.png", "a.jpg", jpeg, "image/png"},
        {"unknown identifier, then the name", "com.example.unknown", "a.gif", jpeg, "image/gif"},
        {"dynamic identifier is ignored", "dyn.ah62d4rv4ge80e5pe", "a.pdf", none, "application/pdf"},
        {"unknown name, then the bytes", none, "a.unknownext", jpeg, "image/jpeg"},
        {"name without extension", none, "README", jpeg, "image/jpeg"},
        {"name ending in a dot", none, "photo.", jpeg, "image/jpeg"},
        {"dot in a folder, not the name", none, "x.png/photo", jpeg, "image/jpeg"},
        {"nothing known", "com.example.unknown", "a.unknownext", none, none},
        {"file that cannot be read", none, none, dir.file("missing"), none},
        {"nothing given", none, none, none, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MimeTypes::from(c.uti, c.filename, c.path), c.type) << c.what;
}

TEST(MimeTypesTest, FallbackTableAppliesAfterTheRegistry) {
    // This registry answers every question with nothing, so the types below can come only from
    // MimeTypes' own table.
    FixedRegistry empty;
    std::pair<const char*, const char*> cases[] = {
        {"IMG_0001.HEIC", "image/heic"}, {"a.heif", "image/heif"}, {"a.avif", "image/avif"},
        {"a.webp", "image/webp"},        {"a.caf", "audio/x-caf"}, {"a.AMR", "audio/amr"},
    };
    for (auto [name, type] : cases)
        EXPECT_EQ(MimeTypes::from(std::nullopt, name, std::nullopt, empty), type) << name;
    // PNG is not in the fallback table: its type has to come from a registry.
    EXPECT_EQ(MimeTypes::from(std::nullopt, "a.png", std::nullopt, empty), std::nullopt);

    // "heic" is in the fallback table as well, so a made-up type that differs from image/heic
    // proves which source answered. The dynamic identifier gets its own made-up type for the same
    // reason: image/x-dynamic would appear if it were looked up.
    FixedRegistry knowing;
    knowing.extension = "heic";
    knowing.extensionType = "image/x-registry-heic";
    knowing.identifier = "dyn.ah62d4rv4ge80e5pe";
    knowing.identifierType = "image/x-dynamic";
    EXPECT_EQ(MimeTypes::from(std::nullopt, "a.heic", std::nullopt, knowing), "image/x-registry-heic");
    // Even a registry that answers for a dynamic identifier is not asked.
    EXPECT_EQ(MimeTypes::from("dyn.ah62d4rv4ge80e5pe", "a.heic", std::nullopt, knowing),
              "image/x-registry-heic");
}

TEST(MimeTypesTest, SniffReadsSignaturesInOrder) {
    TempDirectory dir;
    // Fills the head with zeros up to the size and never cuts it. The default of 16 keeps a file
    // long enough, so that no answer means an unknown signature. Three JPEG bytes padded to 11
    // give no type, padded to 12 they give image/jpeg.
    auto pad = [](std::string head, size_t size = 16) {
        head.resize(std::max(size, head.size()), '\0');
        return head;
    };
    auto ftyp = [&](std::string_view brand) {
        // The literal is split because the escape \x18 would otherwise take the f of ftyp as a
        // further hex digit, and the count of 8 keeps the leading zeros. The brand thus lands at
        // bytes 8 to 11.
        return pad(std::string("\0\0\0\x18"
                               "ftyp",
                               8) +
                   std::string(brand));
    };
    // The row with BM at byte 0 and ftyp at byte 4 fits two signatures, and BMP must win. Brands
    // ignore case, and one that is not listed, even the audio brand M4A, falls back to video/mp4.
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> type;
    } cases[] = {
        {"JPEG", jpegHead, "image/jpeg"},
        {"JPEG signature in 11 bytes", pad("\xFF\xD8\xFF", 11), std::nullopt},
        {"JPEG signature in 12 bytes", pad("\xFF\xD8\xFF", 12), "image/jpeg"},
        {"PNG", pad("\x89PNG\r\n\x1A\n"), "image/png"},
        {"PNG signature cut short", pad("\x89PNG\r\n\x1A"), std::nullopt},
        {"GIF", pad("GIF89a"), "image/gif"},
        {"BMP", pad("BM"), "image/bmp"},
        {"BMP before an ftyp box", pad(std::string("BM\0\0ftypheic", 12)), "image/bmp"},
        {"WebP", pad("RIFF\x10\0\0\0WEBPVP8 "s), "image/webp"},
        {"RIFF without WEBP", pad("RIFF\x10\0\0\0WAVEfmt "s), std::nullopt},
        {"PDF", pad("%PDF-1.7\n"), "application/pdf"},
        {"HEIC brand mif1 in capitals", ftyp("MIF1"), "image/heic"},
        {"HEIC brand heic", ftyp("heic"), "image/heic"},
        {"HEIC brand heix", ftyp("heix"), "image/heic"},
        {"HEIC brand heim", ftyp("heim"), "image/heic"},
        {"HEIC brand heis", ftyp("heis"), "image/heic"},
        {"HEIC brand hevc", ftyp("hevc"), "image/heic"},
        {"HEIC brand msf1", ftyp("msf1"), "image/heic"},
        {"AVIF", ftyp("avif"), "image/avif"},
        {"AVIF sequence", ftyp("avis"), "image/avif"},
        {"QuickTime", ftyp("qt  "), "video/quicktime"},
        {"QuickTime in capitals", ftyp("QT  "), "video/quicktime"},
        {"generic MP4 brand", ftyp("isom"), "video/mp4"},
        {"M4A brand", ftyp("M4A "), "video/mp4"},
        {"brand that is not ASCII", ftyp("\xC3\xA9ic"), "video/mp4"},
        {"ftyp with a 12-byte file",
         std::string("\0\0\0\x18"
                     "ftypheic",
                     12),
         "image/heic"},
        {"text", pad("hello, world, how are you"), std::nullopt},
        {"empty", "", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = dir.file("f" + std::to_string(n++));
        writeWholeFile(path, c.bytes);
        EXPECT_EQ(MimeTypes::sniff(path), c.type) << c.what;
    }
    // Paths that give no bytes yield no type; they are not an error.
    EXPECT_EQ(MimeTypes::sniff(dir.file("missing")), std::nullopt);
    EXPECT_EQ(MimeTypes::sniff(dir.path()), std::nullopt); // a directory
}

TEST(MimeTypesTest, SniffExpandsALeadingTilde) {
    TempDirectory home;
    writeWholeFile(home.file("photo"), jpegHead);
    const char* old = std::getenv("HOME");
    // The text is copied because setenv may invalidate the pointer from getenv. After that, old
    // only tells whether HOME was set at all.
    std::string saved = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    auto expanded = MimeTypes::sniff("~/photo");
    // "photo" has no extension, so from() must go on to the bytes and expand the tilde on the way.
    auto throughFrom = MimeTypes::from(std::nullopt, "photo", "~/photo");
    // HOME belongs to the whole process, so it is put back before the checks and later tests see
    // the old value.
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(expanded, "image/jpeg");
    EXPECT_EQ(throughFrom, "image/jpeg");
}
