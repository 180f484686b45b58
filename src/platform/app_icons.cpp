#include "platform/app_icons.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/built_in_file.h"

namespace brevanto::platform {

// Generated from src/ui/shared/icon-SIZE.png at build time.
extern const BuiltInFile kAppIconFiles[];

std::span<const AppIcon> AppIcons() {
  static const std::vector<AppIcon> icons = [] {
    std::vector<AppIcon> out;
    for (const BuiltInFile* f = kAppIconFiles; f->name != nullptr; ++f) {
      // The size is the one the file is named after: "icon-192.png".
      const std::string_view name = f->name;
      const std::string_view digits = name.substr(name.find('-') + 1);
      int size = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), size);
      out.push_back({size, {reinterpret_cast<const char*>(f->data), f->size}});
    }
    std::sort(out.begin(), out.end(),
              [](const AppIcon& a, const AppIcon& b) { return a.size < b.size; });
    return out;
  }();
  return icons;
}

}  // namespace brevanto::platform
