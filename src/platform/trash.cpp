#include <system_error>

#include "platform/path_utf8.h"
#include "platform/trash.h"
#include "platform/trash_internal.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

namespace trash_internal {

fs::path CandidateName(const fs::path& base, int n) {
  if (n == 1) return base;
  fs::path name = base.stem();
  name += "." + std::to_string(n);
  name += base.extension();
  return name;
}

}  // namespace trash_internal

Result<void> MoveToTrash(const std::vector<fs::path>& paths, const fs::path& home) {
  for (const fs::path& given : paths) {
    std::error_code ec;
    // The systems want full paths; a relative one would be taken from their own current folder.
    fs::path item = fs::absolute(given, ec).lexically_normal();
    if (ec) item = given;
    if (!item.has_filename()) item = item.parent_path();  // "folder/" is the folder itself
    if (auto f = trash_internal::TrashOne(item, home)) {
      return Fail("recycle " + PathToUTF8(item.filename()) + ": " + f->why + ": " + f->message);
    }
  }
  return {};
}

}  // namespace brevanto::platform
