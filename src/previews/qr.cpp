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

// The modules of the smallest symbol that holds the text, dark ones true, row by row.
Result<std::vector<bool>> encode(const std::string& text, int& width) {
  // QR_MODE_8 with case sensitivity lets the encoder pick numeric and alphanumeric segments where
  // they are shorter and bytes elsewhere, so every text keeps its exact bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return Fail("qr code: the text is too long for a QR code");
    return tl::unexpected(FromErrno(errno, "qr code"));
  }
  width = code->width;
  std::vector<bool> dark(static_cast<size_t>(width) * static_cast<size_t>(width));
  for (size_t i = 0; i < dark.size(); ++i) dark[i] = (code->data[i] & 1) != 0;
  return dark;
}

}  // namespace

Result<std::string> qrPNG(std::string_view text) {
  if (text.empty()) return Fail("qr code: nothing to encode");
  if (text.find('\0') != std::string_view::npos) return Fail("qr code: the text holds a NUL byte");
  int width = 0;
  auto dark = encode(std::string(text), width);
  if (!dark) return tl::unexpected(dark.error());

  // Each pixel takes the module under its centre, so modules are 360 / (width + 8) pixels wide
  // on average and the quiet zone keeps its share of the image exactly.
  const int modules = width + 2 * kQuietZone;
  std::vector<uint8_t> pixels(static_cast<size_t>(kSide) * kSide, 255);
  for (int y = 0; y < kSide; ++y) {
    const int my = (2 * y + 1) * modules / (2 * kSide) - kQuietZone;
    if (my < 0 || my >= width) continue;
    for (int x = 0; x < kSide; ++x) {
      const int mx = (2 * x + 1) * modules / (2 * kSide) - kQuietZone;
      if (mx >= 0 && mx < width && (*dark)[static_cast<size_t>(my) * width + mx]) {
        pixels[static_cast<size_t>(y) * kSide + x] = 0;
      }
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

std::string qrDataURI(std::string_view text) {
  auto png = qrPNG(text);
  if (!png) return {};
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png->data()), png->size());
  std::string uri = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  return uri;
}

}  // namespace brevanto
