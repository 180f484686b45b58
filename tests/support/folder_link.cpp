#include "support/folder_link.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brevanto::testkit {

namespace fs = std::filesystem;

bool MakeFolderLink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
#ifdef _WIN32
  // The C++ library of this toolchain makes no links on Windows: the system is asked itself.
  if (!::CreateSymbolicLinkW(
          link.wstring().c_str(), target.wstring().c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  // Wine answers success without making anything.
  const DWORD attributes = ::GetFileAttributesW(link.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         fs::is_directory(link, ec);
#else
  fs::create_directory_symlink(target, link, ec);
  return !ec && fs::is_symlink(link, ec) && fs::equivalent(link, target, ec);
#endif
}

}  // namespace brevanto::testkit
