#pragma once

#include <cstdint>
#include <optional>
#include <vips/vips8>

// Apart from ImageCodec.h, so that only the code that handles decoded images sees the image library's
// headers (glib's among them, whose names clash with Qt's keywords).
namespace quorvel::ImageCodec {

struct Redrawn {
    vips::VImage image; // side × side, sRGB with an alpha band, 8 bits per component
    bool opaque = false;
};
// `image` stretched to fill a square of `side` pixels.
std::optional<Redrawn> redraw(const vips::VImage& image, int64_t side);

} // namespace quorvel::ImageCodec
