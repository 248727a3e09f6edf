/*
 * Finds a MIME type from the cheapest evidence first: the type identifier, then the file name's
 * extension, then the file's first bytes. A later step runs only when the earlier ones gave
 * nothing, and the first answer is final, so a misleading extension is not checked against the
 * content. Extensions the registry does not know are looked up in the built-in table. Sniffing
 * compares fixed signatures and, for files with an `ftyp` box, goes on to the brand.
 */
#include "media/MimeTypes.h"

#include "base/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/TypeRegistry.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace quorvel::MimeTypes {

namespace {

// Type identifiers the system makes up for types nobody declared; they name no MIME type.
constexpr std::string_view dynamicPrefix = "dyn.";
constexpr size_t sniffBytes = 16;
// The brand and the "WEBP" mark both end at byte 12, so a shorter head could not be judged by
// them.
constexpr size_t shortestSniffable = 12;

// Changes A to Z only, whatever the locale; bytes of UTF-8 characters pass through untouched.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The part after the last dot of the last path component, lower-cased; empty when there is none.
std::string extensionOf(std::string_view filename) {
    while (!filename.empty() && filename.back() == '/')
        filename.remove_suffix(1);
    if (size_t slash = filename.rfind('/'); slash != std::string_view::npos)
        filename.remove_prefix(slash + 1);
    // The directories are gone by now, so "a.d/file" has no extension. "IMG.HEIC/" gives "heic",
    // ".png" gives "png", and "name." gives an empty string.
    size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    return lowerASCII(filename.substr(dot + 1));
}

struct Head {
    unsigned char bytes[sniffBytes] = {};
    size_t size = 0;

    bool has(size_t offset, std::string_view signature) const {
        // The length check keeps the zeros after a short read from counting as file content.
        return offset + signature.size() <= size &&
               std::memcmp(bytes + offset, signature.data(), signature.size()) == 0;
    }
};

// Reads the four brand bytes at offset 8, so the head must hold at least 12. A brand that is
// unknown or not ASCII ends as "video/mp4".
std::string brandType(const Head& head) {
    std::string_view raw(reinterpret_cast<const char*>(head.bytes + 8), 4);
    bool ascii =
        std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string brand = ascii ? lowerASCII(raw) : std::string();
    constexpr std::string_view heic[] = {"heic", "heix", "heim", "heis", "hevc", "mif1", "msf1"};
    if (std::find(std::begin(heic), std::end(heic), brand) != std::end(heic))
        return "image/heic";
    if (brand == "avif" || brand == "avis")
        return "image/avif";
    if (brand == "qt  ")
        return "video/quicktime";
    return "video/mp4";
}

} // namespace

std::optional<std::string> from(const std::optional<std::string>& uti,
                                const std::optional<std::string>& filename,
                                const std::optional<std::string>& path,
                                const platform::TypeRegistry& registry) {
    if (uti && !uti->starts_with(dynamicPrefix)) {
        if (auto type = registry.mimeTypeForIdentifier(*uti))
            return type;
    }
    if (filename) {
        std::string extension = extensionOf(*filename);
        if (!extension.empty()) {
            if (auto type = registry.mimeTypeForExtension(extension))
                return type;
            // The table is in lower case, which `extensionOf` guarantees for the key.
            auto entry = std::find_if(fallback.begin(), fallback.end(),
                                      [&](const FallbackEntry& e) { return e.extension == extension; });
            if (entry != fallback.end())
                return std::string(entry->mimeType);
        }
    }
    if (path)
        return sniff(*path);
    return std::nullopt;
}

std::optional<std::string> from(const std::optional<std::string>& uti,
                                const std::optional<std::string>& filename,
                                const std::optional<std::string>& path) {
    return from(uti, filename, path, platform::TypeRegistry::system());
}

std::optional<std::string> sniff(const std::string& path) {
    std::ifstream file(Paths::expandTilde(path, platform::homeDirectory()), std::ios::binary);
    if (!file)
        return std::nullopt;
    Head head;
    file.read(reinterpret_cast<char*>(head.bytes), sniffBytes);
    // A file shorter than 16 bytes sets the fail and end flags but not the bad one, so only a real
    // read error stops here; `gcount` tells how much arrived.
    if (file.bad())
        return std::nullopt;
    head.size = static_cast<size_t>(file.gcount());
    if (head.size < shortestSniffable)
        return std::nullopt;

    if (head.has(0, "\xFF\xD8\xFF"))
        return "image/jpeg";
    if (head.has(0, "\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (head.has(0, "GIF8"))
        return "image/gif";
    if (head.has(0, "BM"))
        return "image/bmp";
    // RIFF is a container shared with other formats, such as WAV, so the form type at offset 8
    // must match too.
    if (head.has(0, "RIFF") && head.has(8, "WEBP"))
        return "image/webp";
    if (head.has(0, "%PDF"))
        return "application/pdf";
    // The first four bytes are the box's size and vary from file to file, so the match starts at
    // offset 4.
    if (head.has(4, "ftyp"))
        return brandType(head);
    return std::nullopt;
}

} // namespace quorvel::MimeTypes
