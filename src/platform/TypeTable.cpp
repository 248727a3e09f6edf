/*
 * Answers MIME type lookups from a constant table, by type identifier or by file-name extension.
 * Both lookups scan the rows in order and return the first match as a new string, or nothing.
 * Identifiers are compared without regard to ASCII case, extensions exactly. There is no state
 * that changes, so lookups do not affect one another.
 */
#include "platform/TypeTable.h"

#include <algorithm>
#include <array>

namespace quorvel::platform {

namespace {

// One row of the table. A row with no extensions, such as public.mpeg-4-audio, can be found by its
// identifier alone. Several rows may share a MIME type, as the two plain-text ones do, but an
// extension listed twice would always resolve to the earlier row.
struct Type {
    std::string_view identifier;
    std::string_view mimeType;
    // A fourth extension for a type needs a larger array here.
    std::array<std::string_view, 3> extensions; // the first is the preferred one; unused ones are empty
};

// The identifiers and MIME types are the ones the system's own registry declares.
constexpr Type types[] = {
    {"public.jpeg", "image/jpeg", {"jpeg", "jpg", "jpe"}},
    {"public.heic", "image/heic", {"heic"}},
    {"public.heics", "image/heic-sequence", {"heics"}},
    {"public.heif", "image/heif", {"heif", "hif"}},
    {"public.png", "image/png", {"png"}},
    {"com.compuserve.gif", "image/gif", {"gif"}},
    {"public.tiff", "image/tiff", {"tiff", "tif"}},
    {"org.webmproject.webp", "image/webp", {"webp"}},
    {"public.avif", "image/avif", {"avif"}},
    {"com.microsoft.bmp", "image/bmp", {"bmp"}},
    {"public.svg-image", "image/svg+xml", {"svg"}},
    {"public.mpeg-4", "video/mp4", {"mp4", "mpg4"}},
    {"com.apple.m4v-video", "video/x-m4v", {"m4v"}},
    {"com.apple.quicktime-movie", "video/quicktime", {"mov", "qt"}},
    {"public.3gpp", "video/3gpp", {"3gp", "3gpp"}},
    {"public.mpeg-4-audio", "audio/mp4", {}},
    {"com.apple.m4a-audio", "audio/x-m4a", {"m4a"}},
    {"com.apple.coreaudio-format", "audio/x-caf", {"caf"}},
    {"org.3gpp.adaptive-multi-rate-audio", "audio/amr", {"amr"}},
    {"public.mp3", "audio/mpeg", {"mp3"}},
    {"public.aac-audio", "audio/aac", {"aac"}},
    {"com.microsoft.waveform-audio", "audio/vnd.wave", {"wav", "wave"}},
    {"public.aiff-audio", "audio/aiff", {"aiff", "aif"}},
    {"com.adobe.pdf", "application/pdf", {"pdf"}},
    {"public.vcard", "text/vcard", {"vcf", "vcard"}},
    {"public.plain-text", "text/plain", {"txt", "text"}},
    {"public.utf8-plain-text", "text/plain", {}},
    {"public.rtf", "text/rtf", {"rtf"}},
    {"public.html", "text/html", {"html", "htm"}},
    {"public.comma-separated-values-text", "text/csv", {"csv"}},
    {"public.json", "application/json", {"json"}},
    {"public.zip-archive", "application/zip", {"zip"}},
    {"com.apple.ical.ics", "text/calendar", {"ics"}},
    {"com.apple.ical.vcs", "text/x-vcalendar", {"vcs"}},
    {"com.apple.pkpass", "application/vnd.apple.pkpass", {"pkpass"}},
    {"com.microsoft.word.doc", "application/msword", {"doc"}},
    {"org.openxmlformats.wordprocessingml.document",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     {"docx"}},
    {"com.microsoft.excel.xls", "application/vnd.ms-excel", {"xls"}},
    {"org.openxmlformats.spreadsheetml.sheet",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     {"xlsx"}},
    {"com.microsoft.powerpoint.ppt", "application/vnd.ms-powerpoint", {"ppt"}},
    {"org.openxmlformats.presentationml.presentation",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     {"pptx"}},
};

// Changes A to Z and leaves every other byte as it is, so the result does not depend on the
// process's locale, as std::tolower would.
char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Type identifiers are case-insensitive.
bool sameIdentifier(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal takes no end for b and would
    // read past it if b were shorter.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

} // namespace

std::optional<std::string> TypeTable::mimeTypeForIdentifier(std::string_view identifier) const {
    for (const Type& type : types) {
        // "PUBLIC.JPEG" matches the first row and gives "image/jpeg".
        if (sameIdentifier(type.identifier, identifier))
            return std::string(type.mimeType);
    }
    return std::nullopt;
}

std::optional<std::string> TypeTable::mimeTypeForExtension(std::string_view extension) const {
    // Unused slots hold empty views, so an empty extension would match one of them: the jpeg row
    // is full, but the heic row has two free slots, and a file without an extension would come out
    // as "image/heic".
    if (extension.empty())
        return std::nullopt;
    for (const Type& type : types) {
        // The caller must pass lower case without the dot: "jpg" is found in the first row, while
        // "JPG" and ".jpg" match nothing.
        if (std::find(type.extensions.begin(), type.extensions.end(), extension) != type.extensions.end())
            return std::string(type.mimeType);
    }
    return std::nullopt;
}

} // namespace quorvel::platform
