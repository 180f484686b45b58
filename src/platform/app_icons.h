// The program's icon in the sizes the desktop's icon theme is given, as PNG bytes built into the
// executable from the same files the web pages use.
#pragma once

#include <span>
#include <string_view>

namespace brevanto::platform {

struct AppIcon {
  int size;  // width and height in pixels
  std::string_view png;
};

// Smallest first.
std::span<const AppIcon> AppIcons();

}  // namespace brevanto::platform
