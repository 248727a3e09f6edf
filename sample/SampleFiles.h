#pragma once

#include <string>
#include <vips/vips8>

namespace quorvel::sample::SampleFiles {

// A picture of `width` × `height`: a colour gradient with a lighter disc, so every seed differs.
vips::VImage picture(int width, int height, int seed);

// Whether HEIC files can be written here (libheif with an HEVC encoder).
bool canWriteHEIC();
// Writes `stored` as HEIC turned for display by `orientation` (EXIF numbering 1 to 8): the pixels stay as
// stored and the HEIF rotation and mirror properties carry the turn, with the same orientation in the
// EXIF block, as phones write their photos. Throws when it cannot.
void writeHEIC(const std::string& path, const vips::VImage& stored, int orientation);

// A JPEG whose EXIF orientation turns `stored` for display.
void writeJPEG(const std::string& path, const vips::VImage& stored, int orientation);

// A short QuickTime movie of `frames` pictures of 160 × 120 in Motion JPEG.
void writeMovie(const std::string& path, int frames, int framesPerSecond);

// A one-page PDF that shows `text`.
void writePDF(const std::string& path, const std::string& text);

} // namespace quorvel::sample::SampleFiles
