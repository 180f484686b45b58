#include <windows.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "platform/folder.h"
#include "platform/path_utf8.h"
#include "platform/win32_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;
namespace {

// What an open Folder holds: the folder's handle, which keeps it from being renamed or removed
// while it is read (it is opened without FILE_SHARE_DELETE), the path it is listed by, and what
// the last listing told about each entry.
struct FolderState {
  FileHandle held;
  fs::path path;
  std::unordered_map<std::string, FileInfo> listed;
};

FolderState* state(void* p) { return static_cast<FolderState*>(p); }

// Opens a folder and checks through the handle that it is one: with followLink unset, a link in
// its place (a symbolic link, a junction) is refused.
FileHandle openFolder(const fs::path& path, bool followLink) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  FileHandle h(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                             nullptr));
  if (!h.Valid()) return h;
  auto info = InfoOfHandle(h.Native(), path);
  if (!info || info->type != FileType::Directory) return FileHandle();
  if (!followLink && LinkAtName(path)) return FileHandle();
  return h;
}

void* openState(const fs::path& path, bool followLink) {
  FileHandle h = openFolder(path, followLink);
  if (!h.Valid()) return nullptr;
  // A followed link is listed where it leads.
  fs::path listed = path;
  if (followLink) {
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h.Native(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= buf.size()) {
      buf.resize(n + 1);
      n = ::GetFinalPathNameByHandleW(h.Native(), buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n > 0 && n < buf.size()) {
      buf.resize(n);
      listed = fs::path(buf);
    }
  }
  return new FolderState{std::move(h), std::move(listed), {}};
}

// One entry as the enumeration reports it: no file is opened, so a cloud placeholder is not
// fetched by looking at it.
FileInfo infoOfFound(const WIN32_FIND_DATAW& fd) {
  FileInfo info;
  // For a reparse point, the enumeration puts its tag in dwReserved0.
  const DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
  info.type = TypeFromAttributes(fd.dwFileAttributes, tag);
  info.mode = ModeFromAttributes(fd.dwFileAttributes);
  if (info.type == FileType::Regular) {
    info.size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  }
  info.mtimeNs = UnixNsFromFileTime(fd.ftLastWriteTime);
  info.cloud = CloudFromAttributes(fd.dwFileAttributes);
  return info;
}

}  // namespace

Folder::Folder(const fs::path& path, bool followLink) : dir_(openState(path, followLink)) {}

void Folder::Close() {
  delete state(dir_);
  dir_ = nullptr;
}

bool Folder::ReadEntries(std::vector<DirEntry>& out) {
  if (dir_ == nullptr) return false;
  FolderState& s = *state(dir_);
  read_ = true;
  s.listed.clear();
  const size_t start = out.size();
  WIN32_FIND_DATAW fd{};
  const fs::path pattern = s.path / L"*";
  // The basic information leaves out the short 8.3 names, and the large fetch asks for big
  // batches: both make listing large folders faster.
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // The root of a drive lists neither "." nor "..".
    return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    const std::wstring_view wide(fd.cFileName);
    if (wide == L"." || wide == L"..") continue;
    DirEntry e;
    e.name = UTF8FromWide(wide);
    const FileInfo info = infoOfFound(fd);
    e.type = info.type;
    e.hidden = (fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    s.listed[e.name] = info;
    out.push_back(std::move(e));
  } while (::FindNextFileW(find, &fd));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) {
    out.resize(start);
    s.listed.clear();
    return false;
  }
  return true;
}

Result<FileInfo> Folder::Stat(const std::string& name) const {
  if (dir_ == nullptr) return Fail(Errc::NotFound, "stat " + name + ": the folder is not open");
  const FolderState& s = *state(dir_);
  if (const auto it = s.listed.find(name); it != s.listed.end()) return it->second;
  return LStat(s.path / PathFromUTF8(name));
}

Folder Folder::Child(const std::string& name) const {
  Folder child;
  if (dir_ == nullptr) return child;
  // This folder cannot be renamed while it is held, so the child's path leads into it.
  child.dir_ = openState(state(dir_)->path / PathFromUTF8(name), false);
  return child;
}

}  // namespace brevanto::platform
