// File-system operations that must never replace anything, file identity, and the few text
// facts (case folding, the local time offset) that depend on the operating system.
//
// Every operation that places something at a path (rename, copy, folder, link) tests for an
// existing entry and places in one step, so a file that appears at the target between a caller's
// "is this name free?" probe and the operation is never replaced: the operation answers
// TargetExists instead and the caller picks another name. All functions are safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/handles.h"

namespace brevanto::platform {

enum class FileType { Regular, Directory, Symlink, Other };

// Who besides its owner may use a file or folder this program creates.
enum class Access {
  Private,  // the owner only
  Shared,   // others may read it (and enter a folder), never change it
};

// What the file system reports for one path, or for one entry of a folder being read.
struct FileInfo {
  FileType type = FileType::Other;
  unsigned mode = 0;    // permission bits, the low twelve
  uint64_t size = 0;    // bytes
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the Unix epoch
  uint64_t device = 0;  // device and inode (volume serial and file index on Windows) together
  uint64_t inode = 0;   // name one file-system object
  bool cloud = false;   // a placeholder whose data is not on this machine (never on Linux)

  // The modification time in whole seconds, rounded down.
  int64_t MtimeSeconds() const {
    constexpr int64_t kNs = 1'000'000'000;
    return mtimeNs / kNs - (mtimeNs % kNs < 0 ? 1 : 0);
  }
};

// Examines a path without following a final symbolic link. A missing path (or a missing folder on
// the way) is an error with code NotFound; other failures keep code Internal.
Result<FileInfo> LStat(const std::filesystem::path& path);

// Examines a path, following symbolic links.
Result<FileInfo> Stat(const std::filesystem::path& path);

// Text becomes a path only through PathFromUTF8 (path_utf8.h): a narrow string would be read in
// the system's code page on Windows.
Result<FileInfo> LStat(const std::string& path) = delete;
Result<FileInfo> Stat(const std::string& path) = delete;

// Whether both paths exist and are the same file-system object once links are followed.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The path with every link and "." or ".." resolved; the path must exist.
Result<std::filesystem::path> RealPath(const std::filesystem::path& path);

// How an operation that never replaces anything ended, when it did not fail.
enum class Placed {
  Done,          // the operation happened
  TargetExists,  // something is at the target; nothing was changed
  CrossVolume,   // (rename only) source and target lie on different volumes; nothing changed
};

// Renames a file, link or folder unless something exists at `to`.
Result<Placed> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

enum class CopyMode {
  Exclusive,  // answer TargetExists when anything is at `to`
  Replace,    // truncate and overwrite a file at `to`
};

// Copies the bytes of the regular file `from` to `to` in one pass. The new file gets the low nine
// permission bits of `from` plus owner-write, and the modification time of `from` as its access
// and modification times; its contents are on the disk when this returns. A copy that fails after
// `to` was opened removes `to`.
Result<Placed> CopyNew(const std::filesystem::path& from, const std::filesystem::path& to,
                       CopyMode mode);

// A file opened for reading. The checked open (the default) follows no link at the final name and
// never waits (a pipe put in a file's place would otherwise hold the caller until a writer comes);
// anything but a regular file is refused with code NotFound, as a missing file is. What is read is
// then the file that was checked, whatever happens to its name afterwards. The plain open is an
// ordinary one (a link at the name is followed), for readers that take a few samples of a file
// they already know.
class ReadOnlyFile {
 public:
  enum class Opening { Checked, Plain };
  static Result<ReadOnlyFile> Open(const std::filesystem::path& path,
                                   Opening opening = Opening::Checked);
  // Record text becomes a path through PathFromUTF8 only (see LStat above).
  static Result<ReadOnlyFile> Open(const std::string& path,
                                   Opening opening = Opening::Checked) = delete;

  // What the open file reported when it was opened.
  const FileInfo& Info() const { return info_; }
  // Reads from the current position until `size` bytes are in `buf` or the file ends; returns how
  // many were read.
  Result<size_t> Read(char* buf, size_t size);
  // Reads from offset until `size` bytes are in `buf` or the file ends, leaving the current
  // position as it is; returns how many were read.
  Result<size_t> ReadAt(char* buf, size_t size, uint64_t offset) const;
  // The file's size now, as the open file reports it.
  Result<uint64_t> Size() const;
  // Hands the file to a new owner, which closes it.
  FileHandle Release() { return std::move(file_); }

 private:
  friend class Channel;     // hands the file to a helper process, and takes one handed over
  friend class MappedFile;  // maps the file's bytes
  ReadOnlyFile(FileHandle file, FileInfo info) : file_(std::move(file)), info_(info) {}
  FileHandle file_;
  FileInfo info_;
};

// Flushes what a folder lists (names created, renamed or removed in it) to the disk, so those
// changes survive a power cut.
Result<void> SyncDir(const std::filesystem::path& dir);

// A small record file that the process writing it keeps open and locked. Another process can take
// a record only when its writer has ended, however it ended, so a record left by a process that
// was killed is told from one in use. Not thread-safe: one owner at a time.
class HeldRecord {
 public:
  // Creates the record (never replacing anything, never through a link) with `text`, makes it
  // durable and keeps it locked.
  static Result<HeldRecord> Create(const std::filesystem::path& path, std::string_view text);
  // Takes a record whose writer has ended; nothing (and no error) while a live process holds it.
  static Result<std::optional<HeldRecord>> TakeAbandoned(const std::filesystem::path& path);

  HeldRecord(HeldRecord&& other) noexcept = default;
  HeldRecord& operator=(HeldRecord&& other) noexcept = default;
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;
  ~HeldRecord() = default;  // closing the file releases the lock; the file stays

  // Adds `text` at the end and makes it durable.
  Result<void> Append(std::string_view text);
  Result<std::string> Read() const;
  // Removes the file and releases the lock.
  void Remove();

 private:
  HeldRecord(FileHandle file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  // Writes the text into a record just created and locked, and makes its name durable; a record
  // that cannot be filled is removed.
  static Result<HeldRecord> fill(HeldRecord record, std::string_view text);
  FileHandle file_;
  std::filesystem::path path_;
};

// A folder held open. Operations through it reach the folder that was opened, whatever happens to
// the names on its path afterwards: a folder renamed away and a link put in its place leave the
// handle on the folder, so a check made on the handle holds for every later use of it. On Windows
// the promise is kept the other way round: a held folder cannot be renamed or removed until it is
// let go, so its path keeps leading to it. Not thread-safe: one owner at a time.
class DirHandle {
 public:
  enum class Links {
    Follow,  // a link at the name is followed, as an ordinary open does
    Refuse,  // a link at the name is refused (code Internal, "not a folder of its own")
  };

  // Opens the folder at `path`.
  static Result<DirHandle> Open(const std::filesystem::path& path, Links links = Links::Follow);

  DirHandle(DirHandle&& other) noexcept = default;
  DirHandle& operator=(DirHandle&& other) noexcept = default;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() = default;

  // Opens the folder `name` in this one; a link there is followed. When nothing is there, the
  // folder is made first (with `access`, less what the system's defaults withhold) and opened
  // without following a link, so the folder held is the one made.
  Result<DirHandle> OpenChild(const std::string& name, Access access) const;

  // What the held folder is.
  Result<FileInfo> Info() const;
  // Where the held folder is now, every link resolved.
  Result<std::filesystem::path> RealPath() const;
  // Examines `name` in the folder without following a link at it; NotFound when it is missing.
  Result<FileInfo> StatAt(const std::string& name) const;
  // Renames `from` to `name` in the held folder unless something is there (see RenameNoReplace).
  Result<Placed> RenameInto(const std::filesystem::path& from, const std::string& name) const;
  // A path that reaches the held folder itself, for operations that take a path; valid while this
  // object holds the folder. (Linux reaches the folder through this process's open descriptor;
  // Windows through the folder's current name, which cannot change while it is held.)
  std::filesystem::path Alias() const;
  // Flushes what the folder lists to the disk (see SyncDir).
  Result<void> Sync() const;
  // The path the folder was opened by, for texts; it may lead elsewhere by now.
  const std::filesystem::path& Path() const { return shown_; }

 private:
  DirHandle(FileHandle dir, std::filesystem::path shown)
      : dir_(std::move(dir)), shown_(std::move(shown)) {}
  FileHandle dir_;
  std::filesystem::path shown_;  // the path it was opened by, for error texts
};

// Creates one folder (the parent must exist) that others may use as they may use the folder `like`
// describes (less what the system's defaults withhold); its owner keeps full access, so the
// contents can be written, and a private folder stays private.
Result<Placed> MakeDir(const std::filesystem::path& path, const FileInfo& like);

// Creates a symbolic link at `at` holding `target` as it is.
Result<Placed> MakeSymlink(const std::string& target, const std::filesystem::path& at);

// The target text of a symbolic link.
Result<std::string> ReadLink(const std::filesystem::path& path);

// Sets the access and modification times of a file or folder (not following a final link).
Result<void> SetTimes(const std::filesystem::path& path, int64_t mtimeNs);

// Removes one file or link (never a folder's contents).
Result<void> RemoveFile(const std::filesystem::path& path);

// Removes one empty folder; a folder that is not empty stays and the error says so.
Result<void> RemoveDir(const std::filesystem::path& path);

// The names in a folder (without "." and ".."), in no particular order.
Result<std::vector<std::string>> ListDir(const std::filesystem::path& path);

// Opens `path` for appending (creating it with `access` when missing) and writes `data`. When this
// call created the file, `header` is written first, in the same write. A link at `path` is
// refused, never followed.
Result<void> AppendCreating(const std::filesystem::path& path, std::string_view header,
                            std::string_view data, Access access);

// The offset of local time from UTC at the given moment, in seconds east of Greenwich.
int LocalUTCOffset(int64_t unixSeconds);

// A moment as this computer's clock and calendar show it.
struct LocalMoment {
  int year = 1970;
  unsigned month = 1;    // 1 to 12
  unsigned day = 1;      // 1 to 31
  int secondsOfDay = 0;  // since local midnight, 0 to 86399 (86400 in a leap second)
  int utcOffset = 0;     // seconds east of Greenwich
};

// The local date, time of day and UTC offset of a moment; the Unix epoch when it cannot be told.
LocalMoment LocalTime(int64_t unixSeconds);

}  // namespace brevanto::platform
