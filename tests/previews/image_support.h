// Images drawn by the tests themselves with libvips, and the bytes of hand-made files.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace brevanto::testkit {

inline void StartVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("previews_test") != 0) throw std::runtime_error("libvips did not start");
  });
}

// A w by h image of one colour (3 values RGB, 4 values RGBA).
inline vips::VImage Solid(int w, int h, std::vector<double> px) {
  StartVips();
  return vips::VImage::black(w, h)
      .new_from_image(px)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

inline void Fill(vips::VImage& img, std::vector<double> px, int x, int y, int w, int h) {
  img.draw_rect(px, x, y, w, h, vips::VImage::option()->set("fill", true));
}

// The image encoded in the format its suffix names (".png", ".jpg"), without metadata.
inline std::string Encode(const vips::VImage& img, const char* suffix) {
  void* buf = nullptr;
  size_t n = 0;
  img.write_to_buffer(suffix, &buf, &n, vips::VImage::option()->set("strip", true));
  std::string out(static_cast<const char*>(buf), n);
  g_free(buf);
  return out;
}

inline vips::VImage Decode(const std::filesystem::path& p) {
  StartVips();
  return vips::VImage::new_from_file(p.c_str()).copy_memory();
}

// Whether the pixel is within `tolerance` of the RGB colour in every channel.
inline bool Near(const vips::VImage& img, int x, int y, std::vector<double> rgb,
                 double tolerance = 40) {
  const auto px = img.getpoint(x, y);
  for (size_t i = 0; i < rgb.size(); ++i) {
    if (i >= px.size() || px[i] < rgb[i] - tolerance || px[i] > rgb[i] + tolerance) return false;
  }
  return true;
}

// The bytes of a PNG that declares w by h pixels and whose image data is junk: enough for a
// header read, never enough to decode.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  auto crc = [](const std::string& s) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return c ^ 0xFFFFFFFF;
  };
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("not deflate data")) + chunk("IEND", "");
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
