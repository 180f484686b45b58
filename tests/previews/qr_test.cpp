#include "previews/qr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "previews/image_support.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

TEST(QRCodeTest, TheDataURIHoldsThePNGInStandardBase64) {
  const std::string text = "https://cloud.example/pair?code=" + std::string(300, '7');
  const std::string uri = qrDataURI(text);
  ASSERT_EQ(uri.rfind("data:image/png;base64,", 0), 0u) << uri.substr(0, 40);
  const std::string png = testkit::DataURIBytes(uri);
  EXPECT_EQ(png, *QRPNG(text));
  const auto img = testkit::DecodeBytes(png);
  EXPECT_EQ(img.width(), 360);
  EXPECT_EQ(img.height(), 360);
}

TEST(QRCodeTest, TheSymbolHasAFourModuleQuietZoneOnEverySide) {
  auto png = QRPNG("http://192.168.1.20:4848/m?k=AbCdEfGhIjKlMnOpQrStUvWxYz012-_9");
  ASSERT_TRUE(png) << png.error().text;
  const auto img = testkit::DecodeBytes(*png);
  ASSERT_EQ(img.width(), 360);
  ASSERT_EQ(img.height(), 360);
  const auto px = [&](int x, int y) {
    return static_cast<uint8_t>(img.rgb.data[(static_cast<size_t>(y) * 360 + x) * 3]) < 128;
  };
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
  auto tooLong = QRPNG(std::string(3000, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text, "qr code: the text is too long for a QR code");
}

// A matrix from rows of '#' (dark) and '.' (light).
QRMatrix matrixOf(const std::vector<std::string>& rows) {
  QRMatrix m;
  m.width = static_cast<int>(rows.size());
  for (const auto& r : rows) {
    for (const char c : r) m.dark.push_back(c == '#');
  }
  return m;
}

std::string repeat(const std::string& cell, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += cell;
  return out;
}

TEST(QRTerminalTest, EachLineCarriesTwoModuleRowsWithLightModulesDrawn) {
  const std::string full = "█", upper = "▀", lower = "▄";
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<std::string> lines;  // without line feeds
  };
  const Case cases[] = {
      // Columns 4 to 7 hold, top over bottom: dark/dark, dark/light, light/dark, light/light.
      {"every pair of modules",
       {"##..", "#.#.", "....", "...."},
       {repeat(full, 12), repeat(full, 12),
        repeat(full, 4) + " " + lower + upper + full + repeat(full, 4), repeat(full, 12),
        repeat(full, 12), repeat(full, 12)}},
      // An odd count of rows: the last line's lower half is the terminal's own dark background.
      {"odd width",
       {"#"},
       {repeat(full, 9), repeat(full, 9), repeat(full, 4) + lower + repeat(full, 4),
        repeat(full, 9), repeat(upper, 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain, coloured;
    for (const auto& l : c.lines) {
      plain += l + "\n";
      coloured += "\x1b[97;40m" + l + "\x1b[0m\n";
    }
    EXPECT_EQ(QRTerminalText(matrixOf(c.rows), false), plain);
    EXPECT_EQ(QRTerminalText(matrixOf(c.rows), true), coloured);
  }
}

}  // namespace
}  // namespace brevanto
