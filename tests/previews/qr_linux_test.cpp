// What a phone's camera reads back from the pairing codes, checked with zbar's reader, a Linux
// program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "previews/image_support.h"
#include "previews/qr.h"
#include "support/temp_dir.h"
#include "support/terminal_qr.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::ZbarScan;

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
    ASSERT_EQ(uri.rfind("data:image/png;base64,", 0), 0u) << uri.substr(0, 40);
    const std::string png = testkit::DataURIBytes(uri);
    const auto img = testkit::DecodeBytes(png);
    EXPECT_EQ(img.width(), 360);
    EXPECT_EQ(img.height(), 360);
    const fs::path file = dir / ("code" + std::to_string(n++) + ".png");
    std::ofstream(file, std::ios::binary) << png;
    EXPECT_EQ(ZbarScan(file), text + "\n");
  }
}

// The drawing as a camera sees it on a dark terminal, as a matrix: quiet zone included, and
// squared with background on the right, since an odd number of rows leaves one more row than
// columns.
QRMatrix asSeenOnADarkTerminal(const std::string& text) {
  std::string bad;
  const auto light = testkit::LightOnDarkTerminal(text, &bad);
  EXPECT_EQ(bad, "");
  QRMatrix m;
  m.width = static_cast<int>(light.size());
  for (const auto& row : light) {
    EXPECT_EQ(row.size(), light.front().size()) << "ragged drawing";
    for (size_t x = 0; x < light.size(); ++x) m.dark.push_back(x >= row.size() || !row[x]);
  }
  return m;
}

TEST(QRTerminalTest, APhoneReadsTheLinkFromTheDrawingOnADarkTerminal) {
  TempDir dir;
  const std::string text = "http://192.168.1.20:4848/m?k=AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";
  auto matrix = MakeQRMatrix(text);
  ASSERT_TRUE(matrix) << matrix.error().text;
  const QRMatrix seen = asSeenOnADarkTerminal(QRTerminalText(*matrix, false));
  // Four light modules around the symbol, then the half row of background below an odd count.
  ASSERT_EQ(seen.width, matrix->width + 9);
  for (int y = -4; y < matrix->width + 4; ++y) {
    for (int x = -4; x < matrix->width + 4; ++x) {
      ASSERT_EQ(seen.Dark(x + 4, y + 4), matrix->Dark(x, y)) << x << "," << y;
    }
  }
  auto png = QRMatrixPNG(seen);
  ASSERT_TRUE(png) << png.error().text;
  const fs::path file = dir / "terminal.png";
  std::ofstream(file, std::ios::binary) << *png;
  EXPECT_EQ(ZbarScan(file), text + "\n");
}

}  // namespace
}  // namespace brevanto
