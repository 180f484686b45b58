// A small, strict reader of Windows bitmaps, the one image format libvips reads only through its
// general-purpose loader (which stays blocked). Uncompressed bitmaps only: 1, 4 and 8 bits with a
// palette, 16, 24 and 32 bits, and bit-field masks; compressed (RLE, embedded JPEG or PNG)
// bitmaps are refused. Every size and offset is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brevanto {

struct BMPHeader {
  int w = 0;
  int h = 0;
};

struct Bitmap {
  int w = 0;
  int h = 0;
  int bands = 3;       // 3 (RGB) or 4 (RGBA)
  std::string pixels;  // rows from the top, w * bands bytes each
};

// The dimensions, from the headers alone; no pixel memory is taken.
Result<BMPHeader> ReadBMPHeader(const std::filesystem::path& path);

// The whole image. Callers check the dimensions with ReadBMPHeader first.
Result<Bitmap> DecodeBMP(const std::filesystem::path& path);

// The same for a bitmap already in memory; `name` is what error texts call it.
Result<BMPHeader> ReadBMPHeader(std::string_view bytes, std::string_view name);
Result<Bitmap> DecodeBMP(std::string_view bytes, std::string_view name);

}  // namespace brevanto
