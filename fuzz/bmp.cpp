// Bitmaps as found on disk: the header and the decoder agree, a decoded image has exactly the
// pixels its size says, and nothing is read outside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "previews/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/brevanto-fuzz-bmp-" + std::to_string(::getpid()) + ".bmp";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto header = brevanto::ReadBMPHeader(path);
  // Only images the thumbnailer would accept are decoded, as it does.
  if (!header || static_cast<int64_t>(header->w) * header->h > (1 << 22)) return 0;
  const auto image = brevanto::DecodeBMP(path);
  if (!image) return 0;
  if (image->w != header->w || image->h != header->h) abort();
  if (image->pixels.size() !=
      static_cast<size_t>(image->w) * static_cast<size_t>(image->h) * image->bands) {
    abort();
  }
  return 0;
}
