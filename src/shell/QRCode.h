#pragma once

#include <QImage>
#include <string>

namespace quorvel::shell {

// A QR code of the text, black on white, each module `moduleSize` pixels with the standard quiet zone of
// four modules around it; a null image when the text does not fit a QR code.
QImage qrCode(const std::string& text, int moduleSize);

} // namespace quorvel::shell
