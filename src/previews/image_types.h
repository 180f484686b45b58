// The image files the previews understand: which extensions get a decoded thumbnail, and which of
// those a phone's browser shows as they are. Every part of the program that asks whether a file
// is an image asks here, so the thumbnail cache, the cards' preview kind and the full-image route
// always agree.
#pragma once

#include <array>
#include <string_view>

namespace brevanto {

struct ImageType {
  std::string_view ext;   // lower case, without the dot
  std::string_view mime;  // the content type it is sent whole under; empty when always converted
};

inline constexpr std::array<ImageType, 8> kImageTypes = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", ""},
    {"tif", ""},
    {"tiff", ""},
}};

// Whether files of the extension (lower case, without the dot) are images that get a thumbnail.
constexpr bool IsImageExt(std::string_view ext) {
  for (const ImageType& t : kImageTypes) {
    if (t.ext == ext) return true;
  }
  return false;
}

// The content type under which the user's own image may be sent whole ("image/jpeg",
// "image/png", "image/gif", "image/webp"), or empty for extensions that are always converted and
// for everything that is not an image.
constexpr std::string_view FullImageMIME(std::string_view ext) {
  for (const ImageType& t : kImageTypes) {
    if (t.ext == ext) return t.mime;
  }
  return {};
}

}  // namespace brevanto
