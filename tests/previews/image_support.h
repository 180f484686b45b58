// Images drawn by the tests themselves, the bytes of hand-made files, and a look at the thumbnails
// that come out. The files are written here byte by byte (PNG with stored deflate blocks, GIF
// with codes that never grow past nine bits, uncompressed TIFF), by libwebp (lossless WebP) or
// by the codec's own JPEG encoder, so the renderer is tested on the same input on every system.
#pragma once

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "previews/codec.h"

namespace brevanto::testkit {

// A w by h image of one colour (1 value grey, 2 grey and alpha, 3 RGB, 4 RGBA).
inline Pixels Solid(int w, int h, const std::vector<double>& px) {
  Pixels p{w, h, static_cast<int>(px.size()), {}};
  p.data.reserve(static_cast<size_t>(w) * h * px.size());
  for (int i = 0; i < w * h; ++i) {
    for (double v : px) p.data += static_cast<char>(static_cast<uint8_t>(v));
  }
  return p;
}

inline void Fill(Pixels& img, const std::vector<double>& px, int x, int y, int w, int h) {
  const size_t n = static_cast<size_t>(img.bands);
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      for (size_t b = 0; b < n; ++b) {
        img.data[(static_cast<size_t>(yy) * img.w + xx) * n + b] =
            static_cast<char>(static_cast<uint8_t>(px[b]));
      }
    }
  }
}

namespace detail {

inline std::string be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string le16(uint32_t v) { return std::string{char(v), char(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

inline uint32_t crc32(std::string_view s) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return c ^ 0xFFFFFFFF;
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A zlib stream of stored (uncompressed) deflate blocks.
inline std::string zlibStored(const std::string& raw) {
  std::string out("\x78\x01", 2);
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += le16(static_cast<uint32_t>(n)) + le16(static_cast<uint32_t>(~n & 0xFFFF));
    out.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return out + be32((b << 16) | a);
}

inline std::string png(const Pixels& p, int depth) {
  static const char kColourType[] = {0, 0, 4, 2, 6};  // by bands
  std::string raw;
  for (int y = 0; y < p.h; ++y) {
    raw += '\0';  // no filter
    const size_t row = static_cast<size_t>(p.w) * p.bands;
    for (size_t i = 0; i < row; ++i) {
      const char v = p.data[static_cast<size_t>(y) * row + i];
      raw += v;
      if (depth == 16) raw += v;  // v * 257, big-endian
    }
  }
  const std::string ihdr = be32(static_cast<uint32_t>(p.w)) + be32(static_cast<uint32_t>(p.h)) +
                           static_cast<char>(depth) + kColourType[p.bands] + std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", zlibStored(raw)) + pngChunk("IEND", "");
}

// A GIF of up to 256 colours; pixels of RGBA images that are fully transparent get the
// transparent index.
inline std::string gif(const Pixels& p) {
  const size_t n = static_cast<size_t>(p.bands);
  std::map<uint32_t, int> index;
  std::vector<int> pixels;
  std::string palette;
  int transparent = -1;
  for (size_t i = 0; i < static_cast<size_t>(p.w) * p.h; ++i) {
    const auto* px = reinterpret_cast<const uint8_t*>(p.data.data()) + i * n;
    const bool clear = n == 4 && px[3] == 0;
    const uint32_t key = clear ? 0x1000000 : (uint32_t{px[0]} << 16) | (px[1] << 8) | px[2];
    auto [it, added] = index.emplace(key, static_cast<int>(index.size()));
    if (added) {
      if (index.size() > 256) throw std::runtime_error("too many colours for a GIF");
      palette += std::string{char(px[0]), char(px[1]), char(px[2])};
      if (clear) transparent = it->second;
    }
    pixels.push_back(it->second);
  }
  palette.resize(256 * 3, '\0');
  // Nine-bit codes throughout: a clear code every 250 pixels keeps the table from growing.
  std::string codes;
  uint32_t acc = 0;
  int bits = 0;
  const auto put = [&](uint32_t code) {
    acc |= code << bits;
    bits += 9;
    while (bits >= 8) {
      codes += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  };
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (i % 250 == 0) put(256);
    put(static_cast<uint32_t>(pixels[i]));
  }
  put(257);
  if (bits > 0) codes += static_cast<char>(acc & 0xFF);
  std::string out = "GIF89a" + le16(static_cast<uint32_t>(p.w)) + le16(static_cast<uint32_t>(p.h)) +
                    std::string("\xF7\0\0", 3) + palette;
  if (transparent >= 0) {
    out += std::string("\x21\xF9\x04\x01\0\0", 6) + static_cast<char>(transparent) + '\0';
  }
  out += '\x2C' + le16(0) + le16(0) + le16(static_cast<uint32_t>(p.w)) +
         le16(static_cast<uint32_t>(p.h)) + '\0' + '\x08';
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t len = std::min<size_t>(255, codes.size() - at);
    out += static_cast<char>(len);
    out.append(codes, at, len);
  }
  return out + std::string("\0\x3B", 2);
}

// An uncompressed RGB TIFF, little-endian, one strip.
inline std::string tiff(const Pixels& p) {
  const uint32_t entries = 10;
  const uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
  const uint32_t dataAt = bitsAt + 6;
  const auto entry = [](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    return le16(tag) + le16(type) + le32(count) + le32(value);
  };
  constexpr uint16_t kShort = 3, kLong = 4;
  const auto w = static_cast<uint32_t>(p.w), h = static_cast<uint32_t>(p.h);
  std::string out = std::string("II*\0", 4) + le32(8) + le16(entries);
  out += entry(256, kLong, 1, w) + entry(257, kLong, 1, h) + entry(258, kShort, 3, bitsAt) +
         entry(259, kShort, 1, 1) + entry(262, kShort, 1, 2) + entry(273, kLong, 1, dataAt) +
         entry(277, kShort, 1, 3) + entry(278, kLong, 1, h) + entry(279, kLong, 1, w * h * 3) +
         entry(284, kShort, 1, 1) + le32(0);
  out += le16(8) + le16(8) + le16(8);
  return out + p.data;
}

inline std::string webp(const Pixels& p) {
  uint8_t* out = nullptr;
  const auto* px = reinterpret_cast<const uint8_t*>(p.data.data());
  const size_t n = p.bands == 4 ? WebPEncodeLosslessRGBA(px, p.w, p.h, p.w * 4, &out)
                                : WebPEncodeLosslessRGB(px, p.w, p.h, p.w * 3, &out);
  std::string bytes(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return bytes;
}

}  // namespace detail

// An animated WebP of RGB frames of one size, lossless, 100 ms each.
inline std::string AnimatedWebP(const std::vector<Pixels>& frames) {
  const int w = frames.at(0).w, h = frames.at(0).h;
  WebPAnimEncoderOptions options;
  WebPConfig config;
  if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) {
    throw std::runtime_error("libwebp: wrong version");
  }
  config.lossless = 1;
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
  int at = 0;
  for (const Pixels& f : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = w;
    pic.height = h;
    pic.use_argb = 1;
    WebPPictureImportRGB(&pic, reinterpret_cast<const uint8_t*>(f.data.data()), w * 3);
    WebPAnimEncoderAdd(enc, &pic, at, &config);
    WebPPictureFree(&pic);
    at += 100;
  }
  WebPAnimEncoderAdd(enc, nullptr, at, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return bytes;
}

// The image in the format its suffix names (".png", ".jpg", ".gif", ".tif", ".webp"), without
// metadata. PNG keeps the bands as they are, at 8 or 16 bits a sample; JPEG takes grey or RGB.
inline std::string Encode(const Pixels& img, const char* suffix, int pngDepth = 8) {
  const std::string_view s = suffix;
  if (s == ".png") return detail::png(img, pngDepth);
  if (s == ".gif") return detail::gif(img);
  if (s == ".tif") return detail::tiff(img);
  if (s == ".webp") return detail::webp(img);
  if (s == ".jpg") {
    auto jpeg = EncodeJPEG(img, 90);
    if (!jpeg) throw std::runtime_error(jpeg.error().text);
    return *jpeg;
  }
  throw std::runtime_error("no encoder for " + std::string(s));
}

// A decoded image: its pixels as RGB, and what its file says of itself.
struct Decoded {
  Pixels rgb;
  int components = 0;  // colour components of a JPEG's frame; 0 for other formats
  bool exif = false;   // a JPEG carries an EXIF block
  int width() const { return rgb.w; }
  int height() const { return rgb.h; }
  int bands() const { return components; }
};

inline Decoded DecodeBytes(const std::string& bytes) {
  Decoded d;
  auto decoder = ImageDecoder::Open(SniffImage(bytes), bytes, "test image");
  if (!decoder) throw std::runtime_error(decoder.error().text);
  auto rgb = decoder->Fit(decoder->Stored());
  if (!rgb) throw std::runtime_error(rgb.error().text);
  d.rgb = std::move(*rgb);
  // The markers of a JPEG up to its first scan.
  for (size_t at = 2; bytes.size() >= 4 && bytes[0] == '\xFF' && at + 4 <= bytes.size();) {
    const auto marker = static_cast<uint8_t>(bytes[at + 1]);
    const size_t len =
        (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
    if (marker == 0xDA) break;
    if (marker == 0xE1 && bytes.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0) d.exif = true;
    if (marker >= 0xC0 && marker <= 0xC2 && at + 9 < bytes.size()) {
      d.components = static_cast<uint8_t>(bytes[at + 9]);
    }
    at += 2 + len;
  }
  return d;
}

inline Decoded Decode(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return DecodeBytes(bytes.str());
}

// Whether the pixel is within `tolerance` of the RGB colour in every channel.
inline bool Near(const Decoded& img, int x, int y, const std::vector<double>& rgb,
                 double tolerance = 40) {
  if (x < 0 || y < 0 || x >= img.rgb.w || y >= img.rgb.h) return false;
  const auto* px = reinterpret_cast<const uint8_t*>(img.rgb.data.data()) +
                   (static_cast<size_t>(y) * img.rgb.w + x) * 3;
  for (size_t i = 0; i < rgb.size() && i < 3; ++i) {
    if (px[i] < rgb[i] - tolerance || px[i] > rgb[i] + tolerance) return false;
  }
  return true;
}

// The bytes of a PNG data URI, in the standard Base64 alphabet with padding; empty when it is not.
inline std::string DataURIBytes(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  if (uri.rfind(prefix, 0) != 0) return {};
  std::string text = uri.substr(prefix.size());
  if (text.size() % 4 != 0) return {};
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '-' || c == '_') return {};
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  std::string out;
  if (!DecodeBase64URL(text, out)) return {};
  return out;
}

// The bytes of a PNG that declares w by h pixels and whose image data is junk: enough for a
// header read, never enough to decode.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  using detail::be32;
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + detail::pngChunk("IHDR", ihdr) +
         detail::pngChunk("IDAT", std::string("not deflate data")) + detail::pngChunk("IEND", "");
}

// A JPEG with an EXIF APP1 segment carrying the orientation, put right after the start marker.
inline std::string WithOrientation(const std::string& jpeg, int orientation) {
  std::string tiff("MM\0*\0\0\0\x08\0\x01", 10);
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
  tiff += std::string{'\0', static_cast<char>(orientation), '\0', '\0'};
  tiff += std::string(4, '\0');
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t len = body.size() + 2;
  const std::string app1 =
      std::string{'\xFF', '\xE1', static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)} +
      body;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

}  // namespace brevanto::testkit
