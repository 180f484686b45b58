#include "previews/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/random.h"
#include "previews/codec.h"

namespace brevanto {
namespace {

constexpr int kSide = 360;     // pixels, both ways
constexpr int kQuietZone = 4;  // modules of white around the symbol, as readers expect

}  // namespace

Result<QRMatrix> MakeQRMatrix(std::string_view text) {
  if (text.empty()) return Fail("qr code: nothing to encode");
  if (text.find('\0') != std::string_view::npos) return Fail("qr code: the text holds a NUL byte");
  // QR_MODE_8 with case sensitivity lets the encoder pick numeric and alphanumeric segments where
  // they are shorter and bytes elsewhere, so every text keeps its exact bytes.
  const std::string copy(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return Fail("qr code: the text is too long for a QR code");
    return tl::unexpected(FromErrno(errno, "qr code"));
  }
  QRMatrix m;
  m.width = code->width;
  m.dark.resize(static_cast<size_t>(m.width) * static_cast<size_t>(m.width));
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

Result<std::string> QRMatrixPNG(const QRMatrix& matrix) {
  // Each pixel takes the module under its centre, so modules are 360 / (width + 8) pixels wide
  // on average and the quiet zone keeps its share of the image exactly.
  const int modules = matrix.width + 2 * kQuietZone;
  Pixels grey{kSide, kSide, 1, std::string(static_cast<size_t>(kSide) * kSide, '\xFF')};
  for (int y = 0; y < kSide; ++y) {
    const int my = (2 * y + 1) * modules / (2 * kSide) - kQuietZone;
    for (int x = 0; x < kSide; ++x) {
      const int mx = (2 * x + 1) * modules / (2 * kSide) - kQuietZone;
      if (matrix.Dark(mx, my)) grey.data[static_cast<size_t>(y) * kSide + x] = '\0';
    }
  }
  auto png = EncodeBilevelPNG(grey);
  if (!png) return FailWrapped("qr code", png.error());
  return png;
}

Result<std::string> QRPNG(std::string_view text) {
  auto matrix = MakeQRMatrix(text);
  if (!matrix) return tl::unexpected(matrix.error());
  return QRMatrixPNG(*matrix);
}

std::string QRTerminalText(const QRMatrix& matrix, bool colours) {
  // Indexed by (top light) * 2 + (bottom light).
  static constexpr const char* kCell[] = {" ", "▄", "▀", "█"};
  const int first = -kQuietZone;
  const int end = matrix.width + kQuietZone;  // one past the last row and column drawn
  // Below the last quiet row (the module count is odd) lies the terminal's own background, which
  // is the dark that the drawing assumes around it.
  const auto light = [&](int x, int y) { return y < end && !matrix.Dark(x, y); };
  std::string out;
  for (int y = first; y < end; y += 2) {
    if (colours) out += "\x1b[97;40m";
    for (int x = first; x < end; ++x) out += kCell[light(x, y) * 2 + light(x, y + 1)];
    if (colours) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

std::string qrDataURI(std::string_view text) {
  auto png = QRPNG(text);
  if (!png) return {};
  // A data URI takes the standard alphabet with padding.
  std::string b64 = Base64URL(*png);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  b64.append((4 - b64.size() % 4) % 4, '=');
  return "data:image/png;base64," + b64;
}

}  // namespace brevanto
