#include <windows.h>

#include "platform/path_utf8.h"
#include "platform/win32_support.h"

namespace brevanto::platform {

// Through Win32 rather than the library's own UTF-8 path constructor, which throws on bytes that
// are not UTF-8: such bytes become U+FFFD here, as everywhere in the program.
std::filesystem::path PathFromUTF8(std::string_view text) {
  return std::filesystem::path(WideFromUTF8(text));
}

std::string PathToUTF8(const std::filesystem::path& path) { return UTF8FromWide(path.native()); }

}  // namespace brevanto::platform
