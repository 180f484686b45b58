#include "previews/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brevanto {
namespace {

// Compression codes that readLayout accepts; it refuses the rest.
constexpr uint32_t kRGB = 0;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;

// Reads a bitmap held in memory the way a file is read: from a position, never past the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t Read(uint8_t* out, size_t n) {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool Seek(uint64_t at) {
    if (at > data_.size()) return false;
    pos_ = static_cast<size_t>(at);
    return true;
  }
  uint64_t Size() const { return data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

Result<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(FromErrno(errno, "open " + path.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(FromErrno(errno, "read " + path.string()));
  return bytes;
}

// Bytes are assembled low first, whatever the host's own order. The top byte is widened to
// unsigned before its shift, because as a promoted int a value of 0x80 or more would reach the
// sign bit.
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// One colour channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t Get(uint32_t px) const {
    if (max == 0) return 0;
    // The field is at most max, so the result stays within 255. With mask 0x7C00, shift is 10 and
    // max 31, so a field of 16 gives 16 * 255 / 31 = 131. A full 32-bit mask needs the 64-bit
    // product.
    return static_cast<uint8_t>(uint64_t{(px & mask) >> shift} * 255 / max);
  }
};

// decodeBMP chooses how to read a pixel from this: through the palette if there is one, then as
// 24-bit triples, then through the masks.
struct Layout {
  BMPHeader size;
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = 0;
  uint32_t offset = 0;
  std::array<uint32_t, 4> masks{};              // red, green, blue, alpha
  std::vector<std::array<uint8_t, 3>> palette;  // RGB
};

Error bad(std::string_view path, std::string_view why) {
  return Error{Errc::Internal, "decode " + std::string(path) + ": bmp: " + std::string(why)};
}

Result<Layout> readLayout(Reader& f, std::string_view path) {
  std::array<uint8_t, 14 + 124> h{};
  const size_t got = f.Read(h.data(), h.size());
  if (got < 14 + 40 || h[0] != 'B' || h[1] != 'M') return tl::unexpected(bad(path, "short header"));
  Layout l;
  l.offset = u32(&h[10]);
  const uint32_t infoSize = u32(&h[14]);
  if (infoSize < 40 || infoSize > 124 || 14 + infoSize > got) {
    return tl::unexpected(bad(path, "unsupported header"));
  }
  const auto w = static_cast<int32_t>(u32(&h[18]));
  const auto ht = static_cast<int32_t>(u32(&h[22]));
  l.bpp = u16(&h[28]);
  l.compression = u32(&h[30]);
  const uint32_t colours = u32(&h[46]);
  // INT32_MIN has no positive counterpart; no real bitmap is that tall.
  if (w <= 0 || ht == 0 || ht == INT32_MIN) return tl::unexpected(bad(path, "bad dimensions"));
  l.topDown = ht < 0;
  l.size = BMPHeader{w, ht < 0 ? -ht : ht};

  const size_t tableAt = 14 + infoSize;
  if (l.compression == kBitFields || l.compression == kAlphaBitFields) {
    if (l.bpp != 16 && l.bpp != 32) return tl::unexpected(bad(path, "bad bit fields"));
    const size_t n = l.compression == kAlphaBitFields ? 4 : 3;
    if (infoSize >= 40 + 4 * n) {
      for (size_t i = 0; i < n; ++i) l.masks[i] = u32(&h[14 + 40 + 4 * i]);
      if (infoSize >= 56) l.masks[3] = u32(&h[14 + 52]);
    } else {
      // The masks follow a short header.
      std::array<uint8_t, 16> m{};
      if (!f.Seek(tableAt) || f.Read(m.data(), 4 * n) != 4 * n) {
        return tl::unexpected(bad(path, "short bit fields"));
      }
      for (size_t i = 0; i < n; ++i) l.masks[i] = u32(&m[4 * i]);
    }
  } else if (l.compression != kRGB) {
    return tl::unexpected(bad(path, "compressed bitmaps are not supported"));
  } else if (l.bpp == 16) {
    l.masks = {0x7C00, 0x03E0, 0x001F, 0};
  } else if (l.bpp == 32) {
    // The fourth byte of a plain 32-bit bitmap is padding, not alpha.
    l.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  } else if (l.bpp == 1 || l.bpp == 4 || l.bpp == 8) {
    const uint32_t n = colours == 0 ? 1u << l.bpp : colours;
    if (n > (1u << l.bpp)) return tl::unexpected(bad(path, "bad palette"));
    std::vector<uint8_t> raw(size_t{n} * 4);
    if (!f.Seek(tableAt) || f.Read(raw.data(), raw.size()) != raw.size()) {
      return tl::unexpected(bad(path, "short palette"));
    }
    for (uint32_t i = 0; i < n; ++i)
      l.palette.push_back({raw[4 * i + 2], raw[4 * i + 1], raw[4 * i]});
  } else if (l.bpp != 24) {
    return tl::unexpected(bad(path, "unsupported bit depth"));
  }
  return l;
}

}  // namespace

Result<BMPHeader> ReadBMPHeader(const std::filesystem::path& path) {
  auto bytes = readWhole(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return ReadBMPHeader(*bytes, path.string());
}

Result<Bitmap> DecodeBMP(const std::filesystem::path& path) {
  auto bytes = readWhole(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return DecodeBMP(*bytes, path.string());
}

Result<BMPHeader> ReadBMPHeader(std::string_view bytes, std::string_view name) {
  Reader f(bytes);
  auto l = readLayout(f, name);
  if (!l) return tl::unexpected(l.error());
  return l->size;
}

Result<Bitmap> DecodeBMP(std::string_view bytes, std::string_view name) {
  const std::string_view path = name;
  Reader f(bytes);
  auto layout = readLayout(f, path);
  if (!layout) return tl::unexpected(layout.error());
  const Layout& l = *layout;

  const uint64_t stride = (uint64_t{static_cast<uint32_t>(l.size.w)} * l.bpp + 31) / 32 * 4;
  // The file must hold every row before any pixel memory is taken for them.
  if (uint64_t{l.offset} + stride * static_cast<uint32_t>(l.size.h) > f.Size()) {
    return tl::unexpected(bad(path, "truncated pixel data"));
  }
  if (!f.Seek(l.offset)) {
    return tl::unexpected(bad(path, "bad pixel offset"));
  }
  const Channel r(l.masks[0]), g(l.masks[1]), b(l.masks[2]), a(l.masks[3]);
  const bool alpha = l.masks[3] != 0;

  Bitmap out;
  out.w = l.size.w;
  out.h = l.size.h;
  out.bands = alpha ? 4 : 3;
  const size_t outStride = size_t{static_cast<uint32_t>(out.w)} * out.bands;
  out.pixels.assign(outStride * static_cast<uint32_t>(out.h), '\0');

  std::vector<uint8_t> row(stride);
  bool anyAlpha = false;
  for (int y = 0; y < out.h; ++y) {
    if (f.Read(row.data(), row.size()) != row.size()) {
      return tl::unexpected(bad(path, "truncated pixel data"));
    }
    const int outY = l.topDown ? y : out.h - 1 - y;
    auto* dst = reinterpret_cast<uint8_t*>(out.pixels.data()) + outStride * outY;
    for (int x = 0; x < out.w; ++x) {
      uint8_t px[4] = {0, 0, 0, 255};
      if (!l.palette.empty()) {
        const int perByte = 8 / l.bpp;
        const uint8_t byte = row[x / perByte];
        const int shift = 8 - l.bpp * (x % perByte + 1);
        const uint32_t index = (byte >> shift) & ((1u << l.bpp) - 1);
        // Indexes past a short palette are black rather than a read past its end.
        if (index < l.palette.size()) {
          px[0] = l.palette[index][0];
          px[1] = l.palette[index][1];
          px[2] = l.palette[index][2];
        }
      } else if (l.bpp == 24) {
        px[0] = row[3 * x + 2];
        px[1] = row[3 * x + 1];
        px[2] = row[3 * x];
      } else {
        const uint32_t v = l.bpp == 16 ? u16(&row[2 * x]) : u32(&row[4 * x]);
        px[0] = r.Get(v);
        px[1] = g.Get(v);
        px[2] = b.Get(v);
        if (alpha) {
          px[3] = a.Get(v);
          anyAlpha = anyAlpha || px[3] != 0;
        }
      }
      for (int k = 0; k < out.bands; ++k) dst[out.bands * x + k] = px[k];
    }
  }
  // Many writers declare an alpha mask and leave it all zero; such a bitmap is meant opaque.
  if (alpha && !anyAlpha) {
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = static_cast<char>(0xFF);
  }
  return out;
}

}  // namespace brevanto
