/*
 * Checks that an image's orientation number is read from hand-built TIFF blocks and JPEG byte
 * streams, with 1 as the answer for absent, cut or malformed input. tiffBlock makes the innermost
 * bytes, exifSegment adds the Exif header and the segment frame, and orientationOf feeds a
 * finished stream to jpegOrientation. The first test hands blocks straight to exifOrientation,
 * while the second goes through the walk over segments.
 */
#include "previews/exif.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace brevanto {
namespace {

// A TIFF block holding one directory entry, in either byte order.
std::string tiffBlock(bool little, uint16_t tag, uint16_t value, uint16_t count = 1) {
  auto u16 = [little](uint16_t v) {
    return little ? std::string{char(v & 0xFF), char(v >> 8)}
                  : std::string{char(v >> 8), char(v & 0xFF)};
  };
  std::string b = little ? "II" : "MM";
  b += u16(42);
  // The explicit length keeps the NUL bytes; built from a plain literal, the big-endian offset
  // would be an empty string.
  b += little ? std::string("\x08\x00\x00\x00", 4) : std::string("\x00\x00\x00\x08", 4);
  b += u16(count);
  // An entry takes 12 bytes, so a whole block has 8 + 2 + 12 + 4 = 26. The 16-bit value sits in
  // the first half of its four-byte field in both byte orders, hence the zeros after it.
  b += u16(tag) + u16(3) + u16(0) + u16(1) + u16(value) + u16(0);
  b += std::string(4, '\0');
  return b;
}

std::string segment(uint8_t marker, const std::string& body) {
  // A segment's length counts its own two bytes but not the marker: a 32-byte Exif body gives 34,
  // written as 00 22.
  const size_t len = body.size() + 2;
  return std::string{'\xFF', char(marker), char(len >> 8), char(len & 0xFF)} + body;
}

std::string exifSegment(const std::string& tiff) {
  return segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

const std::string kSOI("\xFF\xD8", 2);

int orientationOf(const std::string& bytes) {
  std::istringstream in(bytes);
  return jpegOrientation(in);
}

TEST(ExifOrientation, ReadsTheTagOfTheFirstDirectoryAndRejectsEverythingElse) {
  std::string shortOffset = tiffBlock(false, 0x0112, 6);
  shortOffset.resize(9);  // directory offset 8 points at a single byte
  std::string farOffset = tiffBlock(false, 0x0112, 6);
  // Adding the two count bytes to this offset in 32 bits would give 1, which looks like a position
  // inside the block.
  farOffset.replace(4, 4, "\xFF\xFF\xFF\xFF");  // near 4 GiB: must not wrap around
  std::string cutEntry = tiffBlock(true, 0x0112, 6);
  // Header, count and 11 of the entry's 12 bytes: the value itself is present, yet the entry must
  // be refused as incomplete.
  cutEntry.resize(8 + 2 + 11);
  std::string manyEntries = tiffBlock(true, 0x0100, 6, 0xFFFF);  // count far beyond the block

  struct Case {
    const char* name;
    std::string block;
    int want;
  } cases[] = {
      {"big-endian 6", tiffBlock(false, 0x0112, 6), 6},
      {"little-endian 8", tiffBlock(true, 0x0112, 8), 8},
      {"value 3", tiffBlock(true, 0x0112, 3), 3},
      {"value 0 counts as 1", tiffBlock(true, 0x0112, 0), 1},
      {"value 9 counts as 1", tiffBlock(false, 0x0112, 9), 1},
      {"other tag", tiffBlock(false, 0x0110, 6), 1},
      {"unknown byte order", "XX" + tiffBlock(false, 0x0112, 6).substr(2), 1},
      {"empty", "", 1},
      {"seven bytes", tiffBlock(false, 0x0112, 6).substr(0, 7), 1},
      {"offset past the end", shortOffset, 1},
      {"offset near 4 GiB", farOffset, 1},
      {"entry cut short", cutEntry, 1},
      {"count larger than the block", manyEntries, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exifOrientation(c.block), c.want);
  }
}

TEST(JpegOrientation, WalksSegmentsUntilTheExifBlockAndGivesOneOnAnythingMalformed) {
  const std::string app0 = segment(0xE0, std::string("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14));
  const std::string exif6 = exifSegment(tiffBlock(false, 0x0112, 6));
  std::string fill31, fill32;
  // The walk gives up after 32 segments, so 31 fillers leave the Exif block just within reach and
  // 32 put it just beyond.
  for (int i = 0; i < 31; ++i) fill31 += app0;
  fill32 = fill31 + app0;

  // In "segment cut short" the three lost bytes belong to the final directory offset, so the
  // orientation is still there; the answer is 1 because the segment is shorter than it declares.
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  } cases[] = {
      {"exif first", kSOI + exif6, 6},
      {"exif after app0", kSOI + app0 + exif6, 6},
      {"exif as the 32nd segment", kSOI + fill31 + exif6, 6},
      {"exif as the 33rd segment", kSOI + fill32 + exif6, 1},
      {"empty", "", 1},
      {"only start of image", kSOI, 1},
      {"not a jpeg", std::string("\x89PNG\r\n\x1A\n", 8) + exif6, 1},
      {"start of scan before exif", kSOI + segment(0xDA, "abc") + exif6, 1},
      {"end of image before exif", kSOI + segment(0xD9, "") + exif6, 1},
      {"marker without FF", kSOI + std::string("\x00\xE1\x00\x10", 4) + exif6, 1},
      {"length below 2", kSOI + std::string("\xFF\xE1\x00\x01", 4) + exif6, 1},
      {"segment cut short", kSOI + exif6.substr(0, exif6.size() - 3), 1},
      {"header cut short", kSOI + std::string("\xFF\xE1\x00", 3), 1},
      {"app1 not exif",
       kSOI + segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) + exif6, 6},
      {"exif header with 8 bytes only", kSOI + segment(0xE1, std::string("Exif\0\0MM\0*", 10)), 1},
      {"broken exif block",
       kSOI + exifSegment(std::string("MM\0*\0\0\0\x40", 8) + std::string(12, '\0')), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orientationOf(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace brevanto
