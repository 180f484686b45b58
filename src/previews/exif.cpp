/*
 * Walks a JPEG's segments to its EXIF block and looks up the orientation in that block's first
 * directory. jpegOrientation passes the first EXIF payload to exifOrientation, whose answer is
 * final even when it is the fallback of 1. ByteOrder does no bounds checks, so exifOrientation
 * compares offsets with the block's size before reading there.
 */
#include "previews/exif.h"

#include <array>
#include <cstdint>
#include <string>

namespace brevanto {
namespace {

constexpr int kMaxSegments = 32;
constexpr int kTagOrientation = 0x0112;

class ByteOrder {
 public:
  explicit ByteOrder(bool little) : little_(little) {}

  uint16_t U16(std::string_view b, size_t at) const {
    // char may be signed, and without the cast a byte such as 0xFF would spread ones over the
    // other half.
    const auto b0 = static_cast<uint8_t>(b[at]);
    const auto b1 = static_cast<uint8_t>(b[at + 1]);
    return little_ ? static_cast<uint16_t>(b0 | b1 << 8) : static_cast<uint16_t>(b0 << 8 | b1);
  }

  uint32_t U32(std::string_view b, size_t at) const {
    const uint32_t hi = U16(b, at);
    const uint32_t lo = U16(b, at + 2);
    return little_ ? (lo << 16 | hi) : (hi << 16 | lo);
  }

 private:
  bool little_;
};

bool readFull(std::istream& in, char* out, size_t n) {
  in.read(out, static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}

}  // namespace

int jpegOrientation(std::istream& in) {
  std::array<char, 4> head{};
  if (!readFull(in, head.data(), 2)) return 1;
  if (static_cast<uint8_t>(head[0]) != 0xFF || static_cast<uint8_t>(head[1]) != 0xD8) return 1;

  std::string segment;
  for (int i = 0; i < kMaxSegments; ++i) {
    if (!readFull(in, head.data(), 4)) return 1;
    const auto marker = static_cast<uint8_t>(head[1]);
    const size_t length =
        static_cast<size_t>(static_cast<uint8_t>(head[2])) << 8 | static_cast<uint8_t>(head[3]);
    // The length counts its own two bytes, so 00 10 leaves 14 of payload, and a value under 2
    // would wrap below zero in the resize.
    if (static_cast<uint8_t>(head[0]) != 0xFF || length < 2) return 1;
    // Start of scan or end of image: the metadata segments are behind us.
    if (marker == 0xDA || marker == 0xD9) return 1;
    segment.resize(length - 2);
    if (!readFull(in, segment.data(), segment.size())) return 1;
    static constexpr std::string_view kExifHeader("Exif\0\0", 6);
    if (marker == 0xE1 && segment.size() > 14 && segment.starts_with(kExifHeader)) {
      return exifOrientation(std::string_view(segment).substr(kExifHeader.size()));
    }
  }
  return 1;
}

int exifOrientation(std::string_view block) {
  if (block.size() < 8) return 1;
  bool little = false;
  if (block.starts_with("II")) {
    little = true;
  } else if (!block.starts_with("MM")) {
    return 1;
  }
  const ByteOrder order(little);
  // 64-bit arithmetic: a directory offset near 4 GiB must not wrap around into the block.
  const uint64_t offset = order.U32(block, 4);
  if (block.size() < offset + 2) return 1;
  const uint16_t count = order.U16(block, offset);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = offset + 2 + 12 * i;
    // The count is the file's own claim, so each entry is checked: with the directory at 8, entry
    // 1 starts at 22 and needs a block of 34 bytes.
    if (entry + 12 > block.size()) return 1;
    if (order.U16(block, entry) == kTagOrientation) {
      // A 16-bit value fills the first two bytes of the four-byte value field in either byte
      // order.
      const uint16_t value = order.U16(block, entry + 8);
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

}  // namespace brevanto
