// Pairing codes: a link drawn as a QR code for a phone's camera.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brevanto {

// The modules of a QR symbol, without its quiet zone: `width` by `width`, row by row, dark ones
// true.
struct QRMatrix {
  int width = 0;
  std::vector<bool> dark;

  // False outside the symbol, where the quiet zone and anything beyond it are light.
  bool Dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < width &&
           dark[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// The smallest symbol at error correction level M (15 %) that holds `text` byte for byte. Fails
// when the text is empty, holds a NUL byte or is too long for any QR code.
Result<QRMatrix> MakeQRMatrix(std::string_view text);

// The symbol as a PNG image of 360 by 360 pixels with the quiet zone of four modules on every
// side, black modules on white.
Result<std::string> QRMatrixPNG(const QRMatrix& matrix);

// The QR code of `text` as a PNG image of 360 by 360 pixels: error correction level M (15 %),
// the standard quiet zone of four modules on every side, black modules on white. Fails when the
// text is empty, holds a NUL byte or is too long for any QR code. Safe to call from any thread.
Result<std::string> QRPNG(std::string_view text);

// The symbol drawn for a terminal with its quiet zone, two module rows to a line: each line is one
// character per module column, "█", "▀", "▄" or " ", ended by a line feed. The light modules are
// the drawn ones, so the code shows dark on light where the text is light on a dark background,
// the usual terminal. With `colours` every line is wrapped in the escape codes for bright white
// on black, which gives the same picture on a light terminal too; the colours are reset before
// each line feed so no background spills over the rest of the line.
std::string QRTerminalText(const QRMatrix& matrix, bool colours);

// "data:image/png;base64," followed by the standard Base64 of QRPNG(text); empty when the text
// cannot be encoded.
std::string qrDataURI(std::string_view text);

}  // namespace brevanto
