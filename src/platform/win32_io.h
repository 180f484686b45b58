// Win32 helpers of the files and folders facilities: error values that tell a missing path, file
// metadata from attribute words and handles, and access lists for the user alone. (UTF-16 text,
// error texts and process starts for every facility are in win32_support.h.)
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/win32_support.h"

namespace brevanto::platform {

// Whether the error code says that a file or a folder on its path is missing.
bool IsMissing(DWORD err);

// The error of a failed call on a path: "open C:\x\config.json: Access is denied" with code
// NotFound when the path is missing, else Internal.
Error WinErrorOf(DWORD err, std::string_view context);
inline tl::unexpected<Error> WinError(DWORD err, std::string_view context) {
  return tl::unexpected(WinErrorOf(err, context));
}
// The same for the calling thread's last error.
inline tl::unexpected<Error> LastError(std::string_view context) {
  return WinError(::GetLastError(), context);
}

// The attribute bits of a cloud placeholder whose data is not on this machine: the file is
// offline, or its data is fetched when it is read.
bool CloudFromAttributes(uint32_t attributes);

// Nanoseconds since the Unix epoch of a FILETIME (100 ns since 1601), and back.
int64_t UnixNsFromFileTime(FILETIME t);
FILETIME FileTimeFromUnixNs(int64_t ns);

// The type an entry's attribute word and reparse tag describe: a reparse point that is a name
// surrogate (a symbolic link, a junction) is a link, whatever it points at; other reparse points
// (deduplicated or cloud files) are what their attributes say.
FileType TypeFromAttributes(DWORD attributes, DWORD reparseTag);

// Whether the entry at `path` is a link as its folder lists it. The check on an opened handle is
// the one that holds; this one also sees the links that Wine follows even where asked not to.
bool LinkAtName(const std::filesystem::path& path);

// The metadata of an open file or folder.
Result<FileInfo> InfoOfHandle(HANDLE h, const std::filesystem::path& shown);

// Permission bits in the POSIX form for what Windows tells: read-only or not, folder or not.
unsigned ModeFromAttributes(DWORD attributes);

// Writes all of data to the file.
Result<void> WriteAll(HANDLE file, std::string_view data, const std::filesystem::path& path);

// A security descriptor that grants the current user alone full access, protected from what the
// parent folder passes on and passed on itself to what is made inside. Owns its memory.
class PrivateSecurity {
 public:
  static Result<PrivateSecurity> Make();
  PrivateSecurity(PrivateSecurity&& other) noexcept : sd_(std::exchange(other.sd_, nullptr)) {}
  PrivateSecurity& operator=(PrivateSecurity&&) = delete;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  ~PrivateSecurity();

  // For CreateFileW and CreateDirectoryW; valid while this object lives.
  SECURITY_ATTRIBUTES* Attributes() {
    attrs_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    return &attrs_;
  }
  // Gives an open file or folder this descriptor's access list in place of its own.
  Result<void> ApplyTo(HANDLE h, const std::filesystem::path& shown) const;

 private:
  explicit PrivateSecurity(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

// The current user's account, as a SID in text ("S-1-5-21-…").
Result<std::wstring> CurrentUserSid();

}  // namespace brevanto::platform
