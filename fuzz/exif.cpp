// EXIF orientation from damaged JPEGs and TIFF blocks: always 1 to 8, never a read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "previews/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int fromBlock = brevanto::exifOrientation(bytes);
  if (fromBlock < 1 || fromBlock > 8) abort();
  std::istringstream jpeg(bytes);
  const int fromJPEG = brevanto::jpegOrientation(jpeg);
  if (fromJPEG < 1 || fromJPEG > 8) abort();
  return 0;
}
