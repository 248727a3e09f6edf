#pragma once

#include <string>
#include <vector>
#include <vips/vips8>

namespace quorvel::test {

// One colour, three bands of 8 bits; with `alpha` a fourth band of that value.
vips::VImage solidImage(int width, int height, std::vector<double> rgb, int alpha = -1);
// Left half red, right half blue: after a quarter turn clockwise red is on top.
vips::VImage halvesImage(int width, int height);

// The image encoded in the format its suffix names (".png", ".jpg", ...).
std::string encodedAs(const vips::VImage& image, const char* suffix);

// Decodes encoded bytes; the pixel at (x, y) as its bands.
vips::VImage decoded(const std::string& bytes);
std::vector<double> pixelOf(const std::string& bytes, int x, int y);

// True when each band differs by at most `tolerance` (encoders round).
bool near(const std::vector<double>& pixel, std::vector<double> expected, double tolerance = 24);

// A well-formed PNG head that claims `width` × `height` pixels, followed by the pixels of an 8 × 8 picture.
std::string claimingPNG(uint32_t width, uint32_t height);

// A lossless WebP whose header claims `width` × `height` pixels (each at most 16384), with the bitstream
// of an 8 × 8 picture behind it.
std::string claimingWebP(uint32_t width, uint32_t height);

// Whether libheif can write HEIC here; tests that need a HEIC file skip with this message otherwise.
bool canWriteHEIC();
inline constexpr const char* noHEICWriter =
    "libheif with an HEVC encoder is not available to write HEIC files";
// A HEIC whose primary image is `main` and whose embedded thumbnail, half its size, is made from
// `thumbnail`: a reader that took the thumbnail for the image shows the wrong picture.
void writeHEICWithThumbnail(const std::string& path, const vips::VImage& main, const vips::VImage& thumbnail);

} // namespace quorvel::test
