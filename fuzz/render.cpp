// The render worker's render on arbitrary bytes, in process: the first byte picks the extension
// the file is named with (jpg, png, gif, webp, bmp, tif), the rest is the file. Whatever the
// bytes, the render ends with a JPEG or an error, and a JPEG is a small upright thumbnail.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "previews/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kExts[] = {"jpg", "png", "gif", "webp", "bmp", "tif"};
  if (size < 1) return 0;
  const std::string_view ext = kExts[data[0] % 6];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  int64_t asked = 0;
  const auto jpeg = brevanto::RenderThumbnail(bytes, ext, "fuzz", [&](int64_t b) {
    asked = b;
    return true;
  });
  if (!jpeg) return 0;
  // Every finished render asked for its memory first, and made a real JPEG.
  if (asked <= 0 || jpeg->size() < 4 || static_cast<uint8_t>((*jpeg)[0]) != 0xFF ||
      static_cast<uint8_t>((*jpeg)[1]) != 0xD8) {
    abort();
  }
  return 0;
}
