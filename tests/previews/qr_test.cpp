#include "previews/qr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "previews/image_support.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

const std::string kPrefix = "data:image/png;base64,";

std::string pngOf(const std::string& uri) {
  if (uri.rfind(kPrefix, 0) != 0) return {};
  gsize n = 0;
  guchar* bytes = g_base64_decode(uri.c_str() + kPrefix.size(), &n);
  std::string out(reinterpret_cast<const char*>(bytes), n);
  g_free(bytes);
  return out;
}

// What a QR reader finds in the image: zbarimg's text with its final line feed.
std::string scan(const fs::path& png) {
  FILE* p =
      popen(("zbarimg --raw -q '" + png.string() + "' 2>/dev/null; echo \"rc=$?\"").c_str(), "r");
  if (p == nullptr) return "cannot run zbarimg";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  if (out.find("rc=127") != std::string::npos) {
    return "zbarimg is missing (scripts/install-deps installs zbar-tools)";
  }
  if (out.ends_with("rc=0\n")) out.resize(out.size() - 5);
  return out;
}

TEST(QRCodeTest, APhoneReadsTheLinkBackFromTheImage) {
  TempDir dir;
  const std::string cases[] = {
      "http://192.168.1.20:4848/m?k=AbCdEfGhIjKlMnOpQrStUvWxYz012-_9",
      "http://100.101.102.103:4848/m?k=" + std::string(32, 'Z'),
      "https://cloud.example/pair?code=" + std::string(300, '7') + "&name=Ann%27s%20laptop",
  };
  int n = 0;
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const std::string uri = qrDataURI(text);
    ASSERT_EQ(uri.rfind(kPrefix, 0), 0u) << uri.substr(0, 40);
    const std::string png = pngOf(uri);
    const auto img = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    EXPECT_EQ(img.width(), 360);
    EXPECT_EQ(img.height(), 360);
    const fs::path file = dir / ("code" + std::to_string(n++) + ".png");
    std::ofstream(file, std::ios::binary) << png;
    EXPECT_EQ(scan(file), text + "\n");
  }
}

TEST(QRCodeTest, TheSymbolHasAFourModuleQuietZoneOnEverySide) {
  auto png = qrPNG("http://192.168.1.20:4848/m?k=AbCdEfGhIjKlMnOpQrStUvWxYz012-_9");
  ASSERT_TRUE(png) << png.error().text;
  // png outlives img: libvips reads the buffer in place, and the analyser cannot see that.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.InnerPointer)
  const auto img = vips::VImage::new_from_buffer(png->data(), png->size(), "")
                       .extract_band(0)
                       .cast(VIPS_FORMAT_UCHAR);
  size_t size = 0;
  void* mem = img.write_to_memory(&size);
  ASSERT_EQ(size, 360u * 360u);
  const std::string pixels(static_cast<const char*>(mem), size);
  g_free(mem);
  const auto px = [&](int x, int y) { return static_cast<uint8_t>(pixels[y * 360 + x]) < 128; };
  // The bounding box of the dark pixels.
  int left = 360, top = 360, right = -1, bottom = -1;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 360; ++x) {
      if (!px(x, y)) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  // The top-left finder pattern starts with a dark run of seven modules.
  int run = 0;
  while (px(left + run, top)) ++run;
  const double module = run / 7.0;
  EXPECT_NEAR(left / module, 4, 0.5);
  EXPECT_NEAR(top / module, 4, 0.5);
  EXPECT_NEAR((359 - right) / module, 4, 0.5);
  EXPECT_NEAR((359 - bottom) / module, 4, 0.5);
}

TEST(QRCodeTest, TextThatCannotBeEncodedGivesAnEmptyURI) {
  EXPECT_EQ(qrDataURI(""), "");
  EXPECT_EQ(qrDataURI(std::string(3000, 'x')), "");
  EXPECT_EQ(qrDataURI(std::string("a\0b", 3)), "");
  auto tooLong = qrPNG(std::string(3000, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text, "qr code: the text is too long for a QR code");
}

}  // namespace
}  // namespace brevanto
