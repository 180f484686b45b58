#include "previews/qr.h"

#include <qrencode.h>
#include <vips/vips.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "previews/render.h"

namespace brevanto {
namespace {

constexpr int kSide = 360;     // pixels, both ways
constexpr int kQuietZone = 4;  // modules of white around the symbol, as readers expect

}  // namespace

Result<QRMatrix> qrMatrix(std::string_view text) {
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

Result<std::string> qrMatrixPNG(const QRMatrix& matrix) {
  // Each pixel takes the module under its centre, so modules are 360 / (width + 8) pixels wide
  // on average and the quiet zone keeps its share of the image exactly.
  const int modules = matrix.width + 2 * kQuietZone;
  std::vector<uint8_t> pixels(static_cast<size_t>(kSide) * kSide, 255);
  for (int y = 0; y < kSide; ++y) {
    const int my = (2 * y + 1) * modules / (2 * kSide) - kQuietZone;
    for (int x = 0; x < kSide; ++x) {
      const int mx = (2 * x + 1) * modules / (2 * kSide) - kQuietZone;
      if (matrix.Dark(mx, my)) pixels[static_cast<size_t>(y) * kSide + x] = 0;
    }
  }

  if (!imagingReady()) return Fail("qr code: image library unavailable");
  VipsImage* img =
      vips_image_new_from_memory(pixels.data(), pixels.size(), kSide, kSide, 1, VIPS_FORMAT_UCHAR);
  if (img == nullptr) {
    vips_error_clear();
    return Fail("qr code: cannot make the image");
  }
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_pngsave_buffer(img, &buf, &len, "bitdepth", 1, "strip", TRUE, nullptr);
  g_object_unref(img);
  if (rc != 0) {
    std::string why = vips_error_buffer();
    vips_error_clear();
    return Fail("qr code: " + why);
  }
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  return png;
}

Result<std::string> qrPNG(std::string_view text) {
  auto matrix = qrMatrix(text);
  if (!matrix) return tl::unexpected(matrix.error());
  return qrMatrixPNG(*matrix);
}

std::string qrTerminalText(const QRMatrix& matrix, bool colours) {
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
  auto png = qrPNG(text);
  if (!png) return {};
  const std::string& bytes = *png;
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string uri = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  return uri;
}

}  // namespace brevanto
