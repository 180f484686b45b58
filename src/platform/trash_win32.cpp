// The Recycle Bin through the shell's file operation: an item deleted with "allow undo" goes to
// the Recycle Bin of its volume, where Explorer lists it and can put it back.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"
#include "platform/trash.h"
#include "platform/trash_internal.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

namespace {

using trash_internal::CandidateName;
using trash_internal::Failure;
using trash_internal::kMaxNameTries;

std::string win32Reason(DWORD code) {
  std::string text = FromWin32(code, "").text;
  return text.substr(2);  // FromWin32 puts ": " after the empty context
}

// The shell's file operation answers with a few codes of its own from before Win32 besides the
// system's error codes.
std::string shellReason(int code) {
  switch (code) {
    case 0x71:
      return "the source and destination are the same file";
    case 0x74:
      return "the root of a drive cannot be moved to the Recycle Bin";
    case 0x75:
      return "the operation was cancelled";
    case 0x78:
      return "access denied";
    case 0x79:
    case 0x81:
      return "the path is too long";
    case 0x7C:
      return "the path is not valid";
    case 0x402:
      return "an unknown error occurred";
    default:
      return win32Reason(static_cast<DWORD>(code));
  }
}

std::optional<Failure> recycleOne(const fs::path& item) {
  const std::wstring wide = item.wstring();
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return Failure{win32Reason(::GetLastError()), "cannot examine " + PathToUTF8(item)};
  }
  // A list of paths, each NUL-terminated, ending in an empty one.
  std::wstring from = wide;
  from.push_back(L'\0');
  from.push_back(L'\0');
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
  const int rc = ::SHFileOperationW(&op);
  if (rc != 0) return Failure{shellReason(rc), "cannot move it to the Recycle Bin"};
  if (op.fAnyOperationsAborted) {
    return Failure{"the operation was cancelled", "cannot move it to the Recycle Bin"};
  }
  return std::nullopt;
}

// A demo's own recycle folder in its home: the items keep their names, numbered when taken.
std::optional<Failure> keepInHome(const fs::path& item, const fs::path& home) {
  const fs::path bin = home / L"Recycle Bin";
  if (auto made = MakeDirs(bin, Access::Private); !made) {
    return Failure{made.error().text, "cannot create the folder " + PathToUTF8(bin)};
  }
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const auto moved = RenameNoReplace(item, bin / CandidateName(item.filename(), n));
    if (!moved) return Failure{moved.error().text, "cannot move it into " + PathToUTF8(bin)};
    if (*moved == Placed::Done) return std::nullopt;
    if (*moved == Placed::CrossVolume) {
      return Failure{"it is on another drive", "cannot move it into " + PathToUTF8(bin)};
    }
  }
  return Failure{"every name is taken", "no free name in " + PathToUTF8(bin)};
}

}  // namespace

std::optional<Failure> trash_internal::TrashOne(const fs::path& item, const fs::path& home) {
  return home.empty() ? recycleOne(item) : keepInHome(item, home);
}

}  // namespace brevanto::platform
