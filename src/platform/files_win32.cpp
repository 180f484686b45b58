#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/win32_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

// --- shared helpers (win32_io.h) -------------------------------------------------------------

bool IsMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_BAD_NETPATH || err == ERROR_BAD_PATHNAME;
}

Error WinErrorOf(DWORD err, std::string_view context) {
  Error e = FromWin32(err, context);
  if (IsMissing(err)) e.code = Errc::NotFound;
  return e;
}

bool CloudFromAttributes(uint32_t attributes) {
  // FILE_ATTRIBUTE_OFFLINE and FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS (which not every SDK
  // declares).
  constexpr uint32_t kOffline = 0x1000;
  constexpr uint32_t kRecallOnDataAccess = 0x400000;
  return (attributes & (kOffline | kRecallOnDataAccess)) != 0;
}

namespace {

// FILETIME counts 100 ns from 1601-01-01; this many of them lie before the Unix epoch.
constexpr int64_t kEpochTicks = 116444736000000000;

}  // namespace

int64_t UnixNsFromFileTime(FILETIME t) {
  const auto ticks =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - kEpochTicks) * 100;
}

FILETIME FileTimeFromUnixNs(int64_t ns) {
  // Down to whole ticks, rounding towards the past as the POSIX side's seconds do.
  int64_t ticks = ns / 100 - (ns % 100 < 0 ? 1 : 0);
  ticks = std::max<int64_t>(0, ticks + kEpochTicks);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffu);
  t.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return t;
}

FileType TypeFromAttributes(DWORD attributes, DWORD reparseTag) {
  // A reparse point whose tag is not known (Wine lists links so) is not followed either.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag))) {
    return FileType::Symlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::Other;
  return FileType::Regular;
}

unsigned ModeFromAttributes(DWORD attributes) {
  unsigned mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) mode |= 0111;
  return mode;
}

bool LinkAtName(const fs::path& path) {
  WIN32_FIND_DATAW fd{};
  // Without a wildcard the search answers for the entry itself, as its folder lists it.
  HANDLE find =
      ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  const DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
  return TypeFromAttributes(fd.dwFileAttributes, tag) == FileType::Symlink;
}

Result<FileInfo> InfoOfHandle(HANDLE h, const fs::path& shown) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return LastError("stat " + PathToUTF8(shown));
  DWORD tag = 0;
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) {
      tag = ti.ReparseTag;
    }
  }
  FileInfo info;
  info.type = TypeFromAttributes(bh.dwFileAttributes, tag);
  info.mode = ModeFromAttributes(bh.dwFileAttributes);
  if (info.type == FileType::Regular) {
    info.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  }
  info.mtimeNs = UnixNsFromFileTime(bh.ftLastWriteTime);
  info.device = bh.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.cloud = CloudFromAttributes(bh.dwFileAttributes);
  return info;
}

Result<void> WriteAll(HANDLE file, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return LastError("write " + PathToUTF8(path));
    }
    data.remove_prefix(written);
  }
  return {};
}

namespace {

std::string shown(const fs::path& p) { return PathToUTF8(p); }

std::string twoPaths(std::string_view op, const fs::path& a, const fs::path& b) {
  return std::string(op) + " " + shown(a) + " " + shown(b);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or folder for its metadata alone, following a link at the name or not.
FileHandle openForInfo(const fs::path& path, bool followLink, DWORD access = FILE_READ_ATTRIBUTES) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return FileHandle(
      ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

// Metadata from the folder's listing, for entries that cannot be opened even for their
// attributes (a file the system holds for itself).
Result<FileInfo> infoFromAttributes(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) {
    return LastError("stat " + shown(path));
  }
  FileInfo info;
  info.type = TypeFromAttributes(a.dwFileAttributes, 0);
  info.mode = ModeFromAttributes(a.dwFileAttributes);
  if (info.type == FileType::Regular) {
    info.size = (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  }
  info.mtimeNs = UnixNsFromFileTime(a.ftLastWriteTime);
  info.cloud = CloudFromAttributes(a.dwFileAttributes);
  return info;
}

Result<FileInfo> statPath(const fs::path& path, bool followLink) {
  FileHandle h = openForInfo(path, followLink);
  if (!h.Valid()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) {
      return infoFromAttributes(path);
    }
    return WinError(err, (followLink ? "stat " : "lstat ") + shown(path));
  }
  auto info = InfoOfHandle(h.Native(), path);
  // Wine opens what a folder link leads to even when asked for the link itself.
  if (info && !followLink && info->type == FileType::Directory && LinkAtName(path)) {
    info->type = FileType::Symlink;
  }
  return info;
}

// The path the system gives for an open handle, without the "\\?\" prefix it comes with.
Result<fs::path> finalPath(HANDLE h, const fs::path& shownAs) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return LastError("realpath " + shown(shownAs));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  if (buf.starts_with(L"\\\\?\\UNC\\")) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.starts_with(L"\\\\?\\")) {
    buf = buf.substr(4);
  }
  return fs::path(buf);
}

// The one-step move MoveFileExW makes without MOVEFILE_REPLACE_EXISTING: it never replaces
// anything, and without MOVEFILE_COPY_ALLOWED it never copies to another volume either.
Result<Placed> moveNoReplace(const fs::path& from, const fs::path& to, const fs::path& shownTo) {
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return Placed::Done;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Placed::TargetExists;
  if (err == ERROR_NOT_SAME_DEVICE) return Placed::CrossVolume;
  return WinError(err, twoPaths("rename", from, shownTo));
}

}  // namespace

// --- files.h ---------------------------------------------------------------------------------

Result<FileInfo> LStat(const fs::path& path) { return statPath(path, false); }

Result<FileInfo> Stat(const fs::path& path) { return statPath(path, true); }

bool SameFile(const fs::path& a, const fs::path& b) {
  auto ia = Stat(a);
  auto ib = Stat(b);
  return ia && ib && ia->device == ib->device && ia->inode == ib->inode;
}

Result<fs::path> RealPath(const fs::path& path) {
  FileHandle h = openForInfo(path, true);
  if (!h.Valid()) return LastError("realpath " + shown(path));
  return finalPath(h.Native(), path);
}

Result<Placed> RenameNoReplace(const fs::path& from, const fs::path& to) {
  return moveNoReplace(from, to, to);
}

Result<Placed> CopyNew(const fs::path& from, const fs::path& to, CopyMode mode) {
  FileHandle in(::CreateFileW(from.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.Valid()) {
    const DWORD err = ::GetLastError();
    // A folder cannot be opened as a file at all.
    const DWORD attrs = ::GetFileAttributesW(from.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail("copy " + shown(from) + ": not a regular file");
    }
    return WinError(err, "open " + shown(from));
  }
  auto info = InfoOfHandle(in.Native(), from);
  if (!info) return tl::unexpected(info.error());
  if (info->type != FileType::Regular) return Fail("copy " + shown(from) + ": not a regular file");
  FileHandle out(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr,
                               mode == CopyMode::Exclusive ? CREATE_NEW : CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!out.Valid()) {
    const DWORD err = ::GetLastError();
    if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && mode == CopyMode::Exclusive) {
      return Placed::TargetExists;
    }
    return WinError(err, "open " + shown(to));
  }
  Result<void> copied;
  {
    constexpr DWORD kChunk = 1 << 20;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(in.Native(), buf.get(), kChunk, &n, nullptr)) {
        copied = LastError("read " + shown(from));
        break;
      }
      if (n == 0) break;
      copied = WriteAll(out.Native(), std::string_view(buf.get(), n), to);
      if (!copied) break;
    }
  }
  if (copied) {
    const FILETIME t = FileTimeFromUnixNs(info->mtimeNs);
    if (!::SetFileTime(out.Native(), nullptr, &t, &t)) copied = LastError("chtimes " + shown(to));
  }
  // A mover removes the source once this returns; until the bytes are on the disk, a power cut
  // could leave neither.
  if (copied && !::FlushFileBuffers(out.Native())) copied = LastError("sync " + shown(to));
  out.Close();
  if (!copied) {
    ::DeleteFileW(to.c_str());
    return tl::unexpected(copied.error());
  }
  return Placed::Done;
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const fs::path& path, Opening opening) {
  const bool checked = opening == Opening::Checked;
  // Shared for everything, so that the person can go on changing, renaming and removing the file
  // while it is read, as on other systems.
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                checked ? FILE_FLAG_OPEN_REPARSE_POINT : 0, nullptr));
  if (!file.Valid()) {
    const DWORD err = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail(Errc::NotFound, "open " + shown(path) + ": not a regular file");
    }
    return WinError(err, "open " + shown(path));
  }
  auto info = InfoOfHandle(file.Native(), path);
  if (!info) return tl::unexpected(info.error());
  if (checked) {
    if (info->type == FileType::Symlink || LinkAtName(path)) {
      return Fail(Errc::NotFound, "open " + shown(path) + ": a link");
    }
    if (info->type != FileType::Regular) {
      return Fail(Errc::NotFound, "open " + shown(path) + ": not a regular file");
    }
  }
  return ReadOnlyFile(std::move(file), *info);
}

Result<size_t> ReadOnlyFile::Read(char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file_.Native(), buf + got, want, &n, nullptr)) return LastError("read");
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<size_t> ReadOnlyFile::ReadAt(char* buf, size_t size, uint64_t offset) const {
  // A read at an offset moves a synchronous handle's position: it is put back afterwards.
  LARGE_INTEGER zero{};
  LARGE_INTEGER was{};
  if (!::SetFilePointerEx(file_.Native(), zero, &was, FILE_CURRENT)) return LastError("seek");
  size_t got = 0;
  Result<size_t> out = got;
  while (got < size) {
    const uint64_t at = offset + got;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file_.Native(), buf + got, want, &n, &ov)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      out = WinError(err, "read");
      break;
    }
    if (n == 0) break;
    got += n;
  }
  (void)::SetFilePointerEx(file_.Native(), was, nullptr, FILE_BEGIN);
  if (!out) return out;
  return got;
}

Result<uint64_t> ReadOnlyFile::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file_.Native(), &size)) return LastError("stat");
  return static_cast<uint64_t>(size.QuadPart);
}

Result<void> SyncDir(const fs::path& dir) {
  // Flushing a folder takes a handle that may write. File systems that journal their metadata
  // (NTFS, ReFS) refuse it, having the names on the disk already: that is success too.
  FileHandle h(::CreateFileW(dir.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) {
    const DWORD err = ::GetLastError();
    if (IsMissing(err)) return WinError(err, "open " + shown(dir));
    return {};
  }
  (void)::FlushFileBuffers(h.Native());
  return {};
}

// --- HeldRecord --------------------------------------------------------------------------------

namespace {

// The whole of any file, now and after it grows.
bool lockAll(HANDLE h, bool wait) {
  OVERLAPPED ov{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return ::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov) != 0;
}

constexpr DWORD kRecordAccess = GENERIC_READ | GENERIC_WRITE | DELETE;

}  // namespace

Result<HeldRecord> HeldRecord::Create(const fs::path& path, std::string_view text) {
  // CREATE_NEW fails on anything at the name, a link included, so nothing is followed. Others
  // may open it (a sweep tries the lock), and it can be removed while open.
  FileHandle file(::CreateFileW(path.c_str(), kRecordAccess, kShareAll, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) return LastError("create " + shown(path));
  HeldRecord record(std::move(file), path);
  // Nobody else can know the name yet, so the lock is free; taking it before writing means a
  // sweep never takes a record whose writer is still filling it.
  if (!lockAll(record.file_.Native(), true)) {
    auto err = LastError("lock " + shown(path));
    record.Remove();
    return err;
  }
  return fill(std::move(record), text);
}

Result<std::optional<HeldRecord>> HeldRecord::TakeAbandoned(const fs::path& path) {
  FileHandle file(::CreateFileW(path.c_str(), kRecordAccess, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) return LastError("open " + shown(path));
  HeldRecord record(std::move(file), path);
  // The system releases a process's locks when it ends, however it ended.
  if (!lockAll(record.file_.Native(), false)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<HeldRecord>();
    return WinError(err, "lock " + shown(path));
  }
  return std::optional<HeldRecord>(std::move(record));
}

Result<void> HeldRecord::Append(std::string_view text) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file_.Native(), zero, nullptr, FILE_END)) {
    return LastError("seek " + shown(path_));
  }
  if (auto w = WriteAll(file_.Native(), text, path_); !w) return w;
  if (!::FlushFileBuffers(file_.Native())) return LastError("sync " + shown(path_));
  return {};
}

Result<std::string> HeldRecord::Read() const {
  std::string out;
  char buf[4096];
  for (uint64_t at = 0;;) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!::ReadFile(file_.Native(), buf, sizeof buf, &n, &ov)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) return out;
      return WinError(err, "read " + shown(path_));
    }
    if (n == 0) return out;
    out.append(buf, n);
    at += n;
  }
}

void HeldRecord::Remove() {
  if (!file_.Valid()) return;
  // Marked for removal through the locked handle itself, so no other process takes it in
  // between; the name goes when the handle closes.
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file_.Native(), FileDispositionInfo, &gone, sizeof gone)) {
    ::DeleteFileW(path_.c_str());
  }
  file_.Close();
}

// --- DirHandle ---------------------------------------------------------------------------------

namespace {

// Held without FILE_SHARE_DELETE: while this handle is open, the folder cannot be renamed or
// removed, so its name keeps leading to it and operations by path reach the folder held.
FileHandle openDir(const fs::path& path, bool followLink) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return FileHandle(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                                  nullptr));
}

tl::unexpected<Error> notOwnFolder(const fs::path& path) {
  return Fail(shown(path) + ": not a folder of its own (a link or a file is in its place)");
}

}  // namespace

Result<DirHandle> DirHandle::Open(const fs::path& path, Links links) {
  FileHandle h = openDir(path, links == Links::Follow);
  if (!h.Valid()) return LastError("open " + shown(path));
  auto info = InfoOfHandle(h.Native(), path);
  if (!info) return tl::unexpected(info.error());
  if (info->type != FileType::Directory) {
    if (links == Links::Refuse) return notOwnFolder(path);
    return WinError(ERROR_DIRECTORY, "open " + shown(path));
  }
  if (links == Links::Refuse && LinkAtName(path)) return notOwnFolder(path);
  return DirHandle(std::move(h), path);
}

Result<DirHandle> DirHandle::OpenChild(const std::string& name, Access access) const {
  const fs::path shownChild = shown_ / PathFromUTF8(name);
  auto here = RealPath();
  if (!here) return tl::unexpected(here.error());
  const fs::path child = *here / PathFromUTF8(name);
  if (auto opened = Open(child, Links::Follow); opened || opened.error().code != Errc::NotFound) {
    if (opened) opened->shown_ = shownChild;
    return opened;
  }
  std::optional<PrivateSecurity> security;
  if (access == Access::Private) {
    auto made = PrivateSecurity::Make();
    if (!made) return tl::unexpected(made.error());
    security.emplace(std::move(*made));
  }
  if (!::CreateDirectoryW(child.c_str(), security ? security->Attributes() : nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastError("mkdir " + shown(shownChild));
  }
  // Made here (or just now by someone else): what is held must be a folder, never a link put in
  // its place since.
  auto opened = Open(child, Links::Refuse);
  if (!opened) return opened;
  opened->shown_ = shownChild;
  return opened;
}

Result<FileInfo> DirHandle::Info() const { return InfoOfHandle(dir_.Native(), shown_); }

Result<fs::path> DirHandle::RealPath() const { return finalPath(dir_.Native(), shown_); }

Result<FileInfo> DirHandle::StatAt(const std::string& name) const {
  auto here = RealPath();
  if (!here) return tl::unexpected(here.error());
  return LStat(*here / PathFromUTF8(name));
}

Result<Placed> DirHandle::RenameInto(const fs::path& from, const std::string& name) const {
  auto here = RealPath();
  if (!here) return tl::unexpected(here.error());
  return moveNoReplace(from, *here / PathFromUTF8(name), shown_ / PathFromUTF8(name));
}

fs::path DirHandle::Alias() const {
  auto here = RealPath();
  return here ? *here : shown_;
}

Result<void> DirHandle::Sync() const {
  auto here = RealPath();
  if (!here) return tl::unexpected(here.error());
  return SyncDir(*here);
}

// --- the rest of files.h -------------------------------------------------------------------------

Result<Placed> MakeDir(const fs::path& path, const FileInfo& like) {
  std::optional<PrivateSecurity> security;
  // A folder that only its owner may enter is copied as one that only this user may enter.
  if ((like.mode & 077) == 0) {
    auto made = PrivateSecurity::Make();
    if (!made) return tl::unexpected(made.error());
    security.emplace(std::move(*made));
  }
  if (::CreateDirectoryW(path.c_str(), security ? security->Attributes() : nullptr)) {
    return Placed::Done;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Placed::TargetExists;
  return WinError(err, "mkdir " + shown(path));
}

Result<Placed> MakeSymlink(const std::string& target, const fs::path& at) {
  const fs::path to = PathFromUTF8(target);
  // Windows links know whether they lead to a folder; a relative target is read from the link's
  // own folder.
  const fs::path resolved = to.is_absolute() ? to : at.parent_path() / to;
  const DWORD attrs = ::GetFileAttributesW(resolved.c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  std::wstring text = to.native();
  if (::CreateSymbolicLinkW(at.c_str(), text.c_str(), flags)) return Placed::Done;
  DWORD err = ::GetLastError();
  // Systems before developer mode refuse the unprivileged flag itself.
  if (err == ERROR_INVALID_PARAMETER &&
      ::CreateSymbolicLinkW(at.c_str(), text.c_str(),
                            flags & ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return Placed::Done;
  }
  err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Placed::TargetExists;
  return WinError(err, "symlink " + target + " " + shown(at));
}

namespace {

// The reparse data of symbolic links and junctions, as the file system hands it out (the
// system's own declaration lives in the driver kit's headers).
struct ReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  // Symbolic links have a ULONG of flags here; junctions begin their names.
};

}  // namespace

Result<std::string> ReadLink(const fs::path& path) {
  FileHandle h = openForInfo(path, false, FILE_READ_ATTRIBUTES);
  if (!h.Valid()) return LastError("readlink " + shown(path));
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.Native(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_NOT_A_REPARSE_POINT) return Fail("readlink " + shown(path) + ": not a link");
    return WinError(err, "readlink " + shown(path));
  }
  ReparseData head{};
  std::memcpy(&head, buf.data(), std::min<size_t>(sizeof head, got));
  size_t names = 0;
  if (head.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    names = sizeof head + sizeof(ULONG);
  } else if (head.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = sizeof head;
  } else {
    return Fail("readlink " + shown(path) + ": not a link");
  }
  const auto name = [&](USHORT offset, USHORT length) {
    if (names + offset + length > got) return std::wstring();
    std::wstring w(length / sizeof(wchar_t), L'\0');
    std::memcpy(w.data(), buf.data() + names + offset, w.size() * sizeof(wchar_t));
    return w;
  };
  std::wstring target = name(head.PrintNameOffset, head.PrintNameLength);
  if (target.empty()) {
    target = name(head.SubstituteNameOffset, head.SubstituteNameLength);
    if (target.starts_with(L"\\??\\")) target = target.substr(4);
  }
  return UTF8FromWide(target);
}

Result<void> SetTimes(const fs::path& path, int64_t mtimeNs) {
  FileHandle h = openForInfo(path, false, FILE_WRITE_ATTRIBUTES);
  if (!h.Valid()) return LastError("chtimes " + shown(path));
  const FILETIME t = FileTimeFromUnixNs(mtimeNs);
  if (!::SetFileTime(h.Native(), nullptr, &t, &t)) return LastError("chtimes " + shown(path));
  return {};
}

Result<void> RemoveFile(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  // A link to a folder is removed as a folder is, leaving what it leads to alone.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (!::RemoveDirectoryW(path.c_str())) return LastError("remove " + shown(path));
    return {};
  }
  if (::DeleteFileW(path.c_str())) return {};
  DWORD err = ::GetLastError();
  // A read-only file can be removed as on other systems, where what counts is the folder's
  // permission.
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    if (::DeleteFileW(path.c_str())) return {};
    err = ::GetLastError();
    ::SetFileAttributesW(path.c_str(), attrs);
  }
  return WinError(err, "remove " + shown(path));
}

Result<void> RemoveDir(const fs::path& path) {
  if (!::RemoveDirectoryW(path.c_str())) return LastError("remove " + shown(path));
  return {};
}

Result<std::vector<std::string>> ListDir(const fs::path& path) {
  WIN32_FIND_DATAW fd{};
  const fs::path pattern = path / L"*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // The root of a drive lists neither "." nor "..": empty, not missing.
    if (err == ERROR_FILE_NOT_FOUND) return names;
    return WinError(err, "open " + shown(path));
  }
  do {
    const std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(UTF8FromWide(name));
  } while (::FindNextFileW(find, &fd));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return WinError(err, "readdir " + shown(path));
  return names;
}

Result<void> AppendCreating(const fs::path& path, std::string_view header, std::string_view data,
                            Access access) {
  std::optional<PrivateSecurity> security;
  if (access == Access::Private) {
    auto made = PrivateSecurity::Make();
    if (!made) return tl::unexpected(made.error());
    security.emplace(std::move(*made));
  }
  bool created = true;
  // Never through a link: one put in the log's place would have the records appended to whatever
  // file it names.
  FileHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                security ? security->Attributes() : nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid() &&
      (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS)) {
    created = false;
    file = FileHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.Valid()) {
      auto info = InfoOfHandle(file.Native(), path);
      if (!info) return tl::unexpected(info.error());
      if (info->type != FileType::Regular) {
        return Fail("open " + shown(path) + ": not a regular file (a link or a folder is there)");
      }
    }
  }
  if (!file.Valid()) return LastError("open " + shown(path));
  std::string all;
  if (created) all = header;
  all += data;
  return WriteAll(file.Native(), all, path);
}

// --- local time --------------------------------------------------------------------------------

namespace {

FILETIME fileTimeFromUnixSeconds(int64_t s) { return FileTimeFromUnixNs(s * 1'000'000'000); }

// The system's zone and its rules for one year. Reading them takes a tenth of a millisecond (the
// registry), and a list of items asks for thousands of dates, so they are kept for a minute: a
// zone the person changes is followed that late.
bool zoneOfYear(WORD year, TIME_ZONE_INFORMATION& out) {
  struct Cache {
    std::mutex mu;
    std::chrono::steady_clock::time_point read;
    bool known = false;
    DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
    std::map<WORD, std::optional<TIME_ZONE_INFORMATION>> years;
  };
  static Cache cache;
  std::lock_guard lock(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  if (cache.read == std::chrono::steady_clock::time_point{} ||
      now - cache.read > std::chrono::minutes(1)) {
    cache.read = now;
    cache.years.clear();
    cache.known = ::GetDynamicTimeZoneInformation(&cache.dynamic) != TIME_ZONE_ID_INVALID;
  }
  if (!cache.known) return false;
  auto it = cache.years.find(year);
  if (it == cache.years.end()) {
    TIME_ZONE_INFORMATION zone{};
    std::optional<TIME_ZONE_INFORMATION> rules;
    if (::GetTimeZoneInformationForYear(year, &cache.dynamic, &zone)) rules = zone;
    it = cache.years.emplace(year, rules).first;
  }
  if (!it->second) return false;
  out = *it->second;
  return true;
}

// The local wall-clock time of a moment and its offset from UTC, by the rules the system's time
// zone has for that year (not today's rules for every year, and never the C runtime's, which
// knows nothing of the system's zones).
bool localOf(int64_t unixSeconds, SYSTEMTIME& local, int& offset) {
  const FILETIME ft = fileTimeFromUnixSeconds(unixSeconds);
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&ft, &utc)) return false;
  TIME_ZONE_INFORMATION zone{};
  const bool known = zoneOfYear(utc.wYear, zone);
  if (!::SystemTimeToTzSpecificLocalTime(known ? &zone : nullptr, &utc, &local)) return false;
  FILETIME localFt{};
  if (!::SystemTimeToFileTime(&local, &localFt)) return false;
  const int64_t localSeconds = UnixNsFromFileTime(localFt) / 1'000'000'000;
  offset = static_cast<int>(localSeconds - unixSeconds);
  return true;
}

}  // namespace

int LocalUTCOffset(int64_t unixSeconds) {
  SYSTEMTIME local{};
  int offset = 0;
  if (!localOf(unixSeconds, local, offset)) return 0;
  return offset;
}

LocalMoment LocalTime(int64_t unixSeconds) {
  SYSTEMTIME local{};
  int offset = 0;
  if (!localOf(unixSeconds, local, offset)) return {};
  LocalMoment m;
  m.year = local.wYear;
  m.month = local.wMonth;
  m.day = local.wDay;
  m.secondsOfDay = local.wHour * 3600 + local.wMinute * 60 + local.wSecond;
  m.utcOffset = offset;
  return m;
}

}  // namespace brevanto::platform
