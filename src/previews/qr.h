// Pairing codes: a link drawn as a QR code for a phone's camera.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace brevanto {

// The QR code of `text` as a PNG image of 360 by 360 pixels: error correction level M (15 %),
// the standard quiet zone of four modules on every side, black modules on white. Fails when the
// text is empty, holds a NUL byte or is too long for any QR code. Safe to call from any thread.
Result<std::string> qrPNG(std::string_view text);

// "data:image/png;base64," followed by the standard Base64 of qrPNG(text); empty when the text
// cannot be encoded.
std::string qrDataURI(std::string_view text);

}  // namespace brevanto
