// The parts of the codec that are the same on every system.
#include <cstddef>
#include <cstring>

#include "previews/codec.h"

namespace brevanto {

ImageFormat SniffImage(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("\xFF\xD8\xFF"sv)) return ImageFormat::Jpeg;
  if (b.starts_with("\x89PNG\r\n\x1A\n"sv)) return ImageFormat::Png;
  if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return ImageFormat::Gif;
  if (b.starts_with("BM"sv)) return ImageFormat::Bmp;
  if (b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv)) return ImageFormat::Tiff;
  if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) {
    return ImageFormat::Webp;
  }
  return ImageFormat::Unknown;
}

Pixels OrientPixels(Pixels in, int o) {
  if (o < 2 || o > 8) return in;
  const int w = in.w;
  const int h = in.h;
  const ptrdiff_t n = in.bands;
  const bool across = o >= 5;  // the diagonal mirrors and the quarter turns swap the sides
  Pixels out{across ? h : w, across ? w : h, in.bands, std::string(in.data.size(), '\0')};
  const ptrdiff_t stride = static_cast<ptrdiff_t>(out.w) * n;
  const char* src = in.data.data();
  char* dst = out.data.data();
  for (int y = 0; y < h; ++y) {
    // Where the row's first pixel lands, and which way the rest of the row runs from there:
    // source pixel (x, y) goes to the destination pixel of the EXIF orientation table.
    int dx = 0;
    int dy = 0;
    ptrdiff_t step = n;
    switch (o) {
      case 2:  // mirrored horizontally: (W-1-x, y)
        dx = w - 1, dy = y, step = -n;
        break;
      case 3:  // rotated 180 degrees: (W-1-x, H-1-y)
        dx = w - 1, dy = h - 1 - y, step = -n;
        break;
      case 4:  // mirrored vertically: (x, H-1-y)
        dy = h - 1 - y;
        break;
      case 5:  // mirrored along the main diagonal: (y, x)
        dx = y, dy = 0, step = stride;
        break;
      case 6:  // needs a quarter turn clockwise: (H-1-y, x)
        dx = h - 1 - y, dy = 0, step = stride;
        break;
      case 7:  // mirrored along the other diagonal: (H-1-y, W-1-x)
        dx = h - 1 - y, dy = w - 1, step = -stride;
        break;
      default:  // 8, needs a quarter turn anticlockwise: (y, W-1-x)
        dx = y, dy = w - 1, step = -stride;
        break;
    }
    char* to = dst + dy * stride + dx * n;
    for (int x = 0; x < w; ++x, src += n, to += step) std::memcpy(to, src, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace brevanto
