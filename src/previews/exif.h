// The orientation a camera records in a JPEG's EXIF block. Both functions read untrusted bytes:
// every offset is checked against what was read, and anything that does not fit gives 1.
#pragma once

#include <istream>
#include <string_view>

namespace brevanto {

// The EXIF orientation (1 to 8) of the JPEG stream read from its start, or 1 when the stream is
// not a JPEG, has no EXIF block among its first 32 segments, or the block is damaged. Reads at
// most 32 segments of at most 64 KiB each.
int jpegOrientation(std::istream& in);

// The orientation tag of the first directory of an EXIF TIFF structure (the bytes after
// "Exif\0\0"), or 1 when there is none or it is outside 1 to 8.
int exifOrientation(std::string_view block);

}  // namespace brevanto
