#include "previews/bmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "previews/image_support.h"
#include "previews/render.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using testkit::TempDir;

// Low byte first, whatever the byte order of the machine: 0x00FF0000 becomes 00 00 FF 00.
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return {char(v), char(v >> 8)}; }

// A bitmap with a 40-byte header; `table` (masks or palette) sits between header and pixels.
std::string bitmap(int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
                   const std::string& table, const std::string& pixels, uint32_t colours = 0) {
  // Pixels start after the 14-byte file header, the 40-byte info header and the table. With three
  // masks of 4 bytes that is byte 66.
  const uint32_t offset = 14 + 40 + static_cast<uint32_t>(table.size());
  std::string b =
      "BM" + le32(offset + static_cast<uint32_t>(pixels.size())) + le32(0) + le32(offset);
  // The cast keeps the bits of a negative size, so a height of -1 is stored as FF FF FF FF and
  // reads back as -1.
  b += le32(40) + le32(static_cast<uint32_t>(w)) + le32(static_cast<uint32_t>(h)) + le16(1) +
       le16(bpp) + le32(compression) + le32(static_cast<uint32_t>(pixels.size())) + le32(2835) +
       le32(2835) + le32(colours) + le32(0);
  return b + table + pixels;
}

std::string rgbTriples(std::initializer_list<std::array<uint8_t, 3>> rgb) {
  std::string s;
  for (const auto& p : rgb) s += std::string{char(p[2]), char(p[1]), char(p[0])};  // BGR
  return s;
}

TEST(DecodeBMP, ReadsTheUncompressedLayoutsIntoTopDownRGB) {
  const std::string pad2(2, '\0');  // rows of 2 pixels at 24 bits are padded from 6 to 8 bytes
  // Rows are stored bottom-up unless the height is negative.
  const std::string bottomUp24 = bitmap(2, 2, 24, 0, "",
                                        rgbTriples({{0, 0, 255}, {255, 255, 255}}) + pad2 +
                                            rgbTriples({{255, 0, 0}, {0, 255, 0}}) + pad2);
  const std::string topDown32 =
      bitmap(2, -1, 32, 0, "", std::string("\x00\x00\xFF\x00\x00\xFF\x00\x00", 8));
  const std::string alpha32 =
      bitmap(1, 1, 32, 3, le32(0x00FF0000) + le32(0x0000FF00) + le32(0x000000FF),
             std::string("\x10\x20\x30\x80", 4));
  const std::string palette8 = bitmap(3, 1, 8, 0, le32(0x000000FF) + le32(0x0000FF00),
                                      std::string("\x01\x00\x05\x00", 4), 2);
  const std::string mono1 =
      bitmap(9, 1, 1, 0, le32(0) + le32(0x00FFFFFF), std::string("\xA0\x80\x00\x00", 4));
  const std::string rgb555 = bitmap(1, 1, 16, 0, "", le16(0x7C00) + pad2);

  struct Case {
    const char* name;
    std::string bytes;
    int w, h, bands;
    std::string pixels;
  } cases[] = {
      {"24 bits bottom-up", bottomUp24, 2, 2, 3,
       std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12)},
      {"32 bits top-down, fourth byte ignored", topDown32, 2, 1, 3,
       std::string("\xFF\x00\x00\x00\xFF\x00", 6)},
      {"32 bits with masks", alpha32, 1, 1, 3, std::string("\x30\x20\x10", 3)},
      {"8-bit palette, index past it is black", palette8, 3, 1, 3,
       std::string("\x00\xFF\x00\x00\x00\xFF\x00\x00\x00", 9)},
      {"1 bit", mono1, 9, 1, 3,
       std::string("\xFF\xFF\xFF\x00\x00\x00\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                   "\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF",
                   27)},
      {"16 bits 5-5-5", rgb555, 1, 1, 3, std::string("\xFF\x00\x00", 3)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBMP(dir.AddFile("t.bmp", c.bytes));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->w, c.w);
    EXPECT_EQ(got->h, c.h);
    EXPECT_EQ(got->bands, c.bands);
    EXPECT_EQ(got->pixels, c.pixels);
  }
}

TEST(DecodeBMP, AlphaMasksAreHonouredUnlessEveryPixelIsTransparent) {
  TempDir dir;
  const std::string masks =
      le32(0x00FF0000) + le32(0x0000FF00) + le32(0x000000FF) + le32(0xFF000000);
  auto half = DecodeBMP(
      dir.AddFile("h.bmp", bitmap(1, 1, 32, 6, masks, std::string("\x10\x20\x30\x80", 4))));
  ASSERT_TRUE(half) << half.error().text;
  EXPECT_EQ(half->bands, 4);
  EXPECT_EQ(half->pixels, std::string("\x30\x20\x10\x80", 4));

  auto zero = DecodeBMP(
      dir.AddFile("z.bmp", bitmap(1, 1, 32, 6, masks, std::string("\x10\x20\x30\x00", 4))));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->pixels, std::string("\x30\x20\x10\xFF", 4));
}

TEST(DecodeBMP, MalformedBitmapsAreErrorsNotReadsPastTheEnd) {
  const std::string px(8, '\x7F');
  std::string badOffset = bitmap(2, 1, 24, 0, "", px);
  badOffset.replace(10, 4, le32(0xFFFFFF00));
  std::string coreHeader = bitmap(2, 1, 24, 0, "", px);
  coreHeader.replace(14, 4, le32(12));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"signature only", "BM"},
      {"header cut short", bitmap(2, 1, 24, 0, "", px).substr(0, 30)},
      {"pixels cut short", bitmap(2, 2, 24, 0, "", px)},
      {"run-length compressed", bitmap(2, 1, 8, 1, std::string(1024, '\0'), px)},
      {"embedded jpeg", bitmap(2, 1, 0, 4, "", px)},
      {"zero width", bitmap(0, 1, 24, 0, "", px)},
      {"negative width", bitmap(-2, 1, 24, 0, "", px)},
      {"most negative height", bitmap(2, INT32_MIN, 24, 0, "", px)},
      {"unknown depth", bitmap(2, 1, 7, 0, "", px)},
      {"bit fields at 24 bits", bitmap(2, 1, 24, 3, std::string(12, '\xFF'), px)},
      {"palette larger than the depth allows", bitmap(2, 1, 1, 0, std::string(12, '\0'), px, 3)},
      {"palette past the end", bitmap(2, 1, 8, 0, "", px)},
      {"pixel offset past the end", badOffset},
      {"old core header", coreHeader},
      {"huge and empty", bitmap(60000, 60000, 24, 0, "", px)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeBMP(dir.AddFile("bad.bmp", c.bytes)));
  }
}

TEST(DecodeBMP, HugeBitmapsAreRefusedFromTheHeaderBeforeAnyPixelMemory) {
  TempDir dir;
  const auto p = dir.AddFile("huge.bmp", bitmap(10000, -8001, 24, 0, "", ""));
  auto header = ReadBMPHeader(p);
  ASSERT_TRUE(header) << header.error().text;
  EXPECT_EQ(header->w, 10000);
  EXPECT_EQ(header->h, 8001);
  auto r = renderGo(p, "bmp", dir / "out.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::NoPreview);
}

TEST(DecodeBMP, ABitmapBecomesAThumbnail) {
  TempDir dir;
  std::string rows;
  for (int y = 0; y < 20; ++y) {
    // A row takes 40 times 3, or 120 bytes, already a multiple of four, so no padding is added.
    // All rows are alike, so their order does not matter.
    for (int x = 0; x < 40; ++x)
      rows += x < 20 ? rgbTriples({{255, 0, 0}}) : rgbTriples({{0, 0, 255}});
  }
  const auto src = dir.AddFile("shot.bmp", bitmap(40, 20, 24, 0, "", rows));
  auto r = renderGo(src, "bmp", dir / "out.jpg");
  ASSERT_TRUE(r) << r.error().text;
  const auto thumb = testkit::Decode(dir / "out.jpg");
  // A picture this small keeps its size and is not enlarged.
  EXPECT_EQ(thumb.width(), 40);
  EXPECT_EQ(thumb.height(), 20);
  // Both points lie well away from the colour border at x = 20, where JPEG compression blends the
  // two sides.
  EXPECT_TRUE(testkit::Near(thumb, 5, 10, {255, 0, 0}));
  EXPECT_TRUE(testkit::Near(thumb, 35, 10, {0, 0, 255}));
}

}  // namespace
}  // namespace brevanto
