// Rendering one thumbnail: decode, check, scale, flatten, orient, encode. Used by Thumbs; tests
// call it directly to see its own errors, which Get folds into "no preview".
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace brevanto {

// The longest side of a thumbnail, and the most pixels an image may have to be decoded at all.
inline constexpr int kThumbBox = 1200;
inline constexpr int64_t kMaxPixels = 80000000;

// Renders the image at `src` into a JPEG (quality 80, mode 0600) at `out`, scaled to fit a
// 1200-pixel box (never enlarged), transparency flattened onto white, and turned upright from its
// EXIF orientation when `ext` is "jpg" or "jpeg". The decoder is chosen by the file's signature:
// JPEG, PNG, GIF (first frame), BMP, TIFF or WebP; anything else is refused without decoding. An
// image of more than 80,000,000 pixels is refused from its header alone with Errc::NoPreview.
// Other failures carry the decoder's or the file system's text. Safe to call from any thread.
Result<void> renderGo(const std::filesystem::path& src, std::string_view ext,
                      const std::filesystem::path& out);

// Starts libvips once per process; false when it cannot start. Every libvips user in previews/
// calls it first.
bool imagingReady();

// The size an image of w by h pixels is scaled to so that it fits inside a box by box square:
// unchanged when it already fits, else scaled by box / max(w, h), truncated, at least 1 pixel.
struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};
Size fitSize(int w, int h, int box);

}  // namespace brevanto
