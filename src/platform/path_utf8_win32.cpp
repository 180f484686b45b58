#include <windows.h>

#include "platform/path_utf8.h"
#include "platform/win32_io.h"

namespace brevanto::platform {

// The conversions go through Win32 rather than the library's own UTF-8 path constructor, which
// throws on bytes that are not UTF-8: such bytes become U+FFFD here, as everywhere in the program.
std::wstring wideText(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string utf8Text(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path PathFromUTF8(std::string_view text) {
  return std::filesystem::path(wideText(text));
}

std::string PathToUTF8(const std::filesystem::path& path) { return utf8Text(path.native()); }

}  // namespace brevanto::platform
