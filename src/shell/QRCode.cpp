#include "shell/QRCode.h"

#include <QPainter>
#include <qrencode.h>

namespace quorvel::shell {

QImage qrCode(const std::string& text, int moduleSize) {
    // Medium error correction: an address is short, and a phone held at an angle still reads it.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code)
        return {};
    constexpr int quiet = 4;
    const int side = (code->width + 2 * quiet) * moduleSize;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            // The lowest bit of each module's byte says whether it is dark.
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + quiet) * moduleSize, (y + quiet) * moduleSize, moduleSize, moduleSize,
                                 Qt::black);
    painter.end();
    QRcode_free(code);
    return image;
}

} // namespace quorvel::shell
