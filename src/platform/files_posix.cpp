#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/files.h"
#include "platform/posix_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

tl::unexpected<Error> PathError(int err, std::string_view context) {
  Error e = FromErrno(err, context);
  if (err == ENOENT) e.code = Errc::NotFound;
  return tl::unexpected(std::move(e));
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Symlink;
  }
  info.mode = st.st_mode & 07777;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  // Linux has no cloud placeholders.
  info.cloud = false;
  return info;
}

namespace {

tl::unexpected<Error> osError(int err, std::string_view context) { return PathError(err, context); }

std::string twoPaths(std::string_view op, const fs::path& a, const fs::path& b) {
  return std::string(op) + " " + a.string() + " " + b.string();
}

// Reverses the nanosecond sum made in infoOf, including for times before 1970.
timespec toTimespec(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so -1,500,000,000 first gives -1 s and -500,000,000 ns. The
  // kernel rejects a negative nanosecond field, so one second is borrowed: -2 s and 500,000,000
  // ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// Copies everything from the current offset of `in` to `out`. The kernel copies first
// (copy_file_range, which can share blocks on file systems that allow it, else sendfile); a plain
// read and write loop serves file systems that support neither.
Result<void> copyData(int in, int out, const fs::path& from, const fs::path& to) {
  constexpr size_t kChunk = size_t{1} << 30;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF || errno == EPERM) {
      break;
    }
    return tl::unexpected(FromErrno(errno, twoPaths("copy", from, to)));
  }
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, 0x7ffff000);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    return tl::unexpected(FromErrno(errno, twoPaths("copy", from, to)));
  }
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(FromErrno(errno, "read " + from.string()));
    }
    if (n == 0) return {};
    if (auto w = WriteAll(out, std::string_view(buf.get(), static_cast<size_t>(n)), to); !w) {
      return w;
    }
  }
}

// For file systems whose rename has no "do not replace" flag. A file is hard-linked at the new
// name (link never replaces) and then unlinked at the old one. A folder first claims the new name
// with an empty folder of its own, which rename may replace because it is empty; had anything been
// put into the placeholder meanwhile, rename refuses.
Result<Placed> renameWithoutFlag(const fs::path& from, const fs::path& to, int renameErr) {
  // lstat looks at the entry itself, so a link to a folder takes the link and unlink path below
  // and is moved as a link.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return osError(errno, "lstat " + from.string());
  if (S_ISDIR(st.st_mode)) {
    // The placeholder's mode does not last: a successful rename puts the moved folder, with its
    // own mode, in its place.
    if (::mkdir(to.c_str(), 0700) != 0) {
      if (errno == EEXIST) return Placed::TargetExists;
      return osError(errno, "mkdir " + to.string());
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return Placed::Done;
    const int err = errno;
    ::rmdir(to.c_str());
    // rename may report a filled target folder with either code. The rmdir above removes only an
    // empty folder, so whatever was put into the placeholder is still there.
    if (err == ENOTEMPTY || err == EEXIST) return Placed::TargetExists;
    if (err == EXDEV) return Placed::CrossVolume;
    return osError(err, twoPaths("rename", from, to));
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return Placed::TargetExists;
    if (errno == EXDEV) return Placed::CrossVolume;
    // The caller asked for a rename, so the errno of that first attempt is reported, not the one
    // from link.
    return osError(renameErr, twoPaths("rename", from, to));
  }
  // Between link and unlink the file has both names, so an interruption here leaves two names
  // rather than none. If the old name cannot be removed, the new one is taken back and the file
  // stays where it was.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return osError(err, "remove " + from.string());
  }
  return Placed::Done;
}

}  // namespace

Result<FileInfo> LStat(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return osError(errno, "lstat " + path.string());
  return InfoOf(st);
}

Result<FileInfo> Stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osError(errno, "stat " + path.string());
  return InfoOf(st);
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must match. Two hard links to one
  // file count as the same file.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<fs::path> RealPath(const fs::path& path) {
  // With a null buffer, realpath allocates the result with malloc, so it must be released with
  // free; the returned path holds its own copy.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return osError(errno, "realpath " + path.string());
  return fs::path(real.get());
}

Result<Placed> RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::Done;
  }
  const int err = errno;
  if (err == EEXIST) return Placed::TargetExists;
  if (err == EXDEV) return Placed::CrossVolume;
  // EINVAL can mean that the file system lacks the flag, and ENOSYS that the kernel lacks the
  // call. EINVAL also results from moving a folder into itself; the fallback's plain rename then
  // fails too, and its placeholder is removed.
  if (err == EINVAL || err == ENOSYS) return renameWithoutFlag(from, to, err);
  return osError(err, twoPaths("rename", from, to));
}

Result<Placed> CopyNew(const fs::path& from, const fs::path& to, CopyMode mode) {
  // Non-blocking, so that a pipe cannot stall the open; it is refused just below.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return osError(errno, "open " + from.string());
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return osError(err, "stat " + from.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail("copy " + from.string() + ": not a regular file");
  }
  // Back to blocking reads, and a read-ahead hint. Both are best effort: O_NONBLOCK has no effect
  // on a regular file, and the hint only changes the speed.
  (void)::fcntl(in, F_SETFL, 0);
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (mode == CopyMode::Exclusive ? O_EXCL : O_TRUNC);
  const int out = ::open(to.c_str(), flags, (st.st_mode & 0777) | 0200);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    if (err == EEXIST && mode == CopyMode::Exclusive) return Placed::TargetExists;
    return osError(err, "open " + to.string());
  }
  auto copied = copyData(in, out, from, to);
  ::close(in);
  if (copied) {
    const timespec t = toTimespec(InfoOf(st).mtimeNs);
    const timespec times[2] = {t, t};
    if (::futimens(out, times) != 0) copied = osError(errno, "chtimes " + to.string());
  }
  // A mover removes the source once this returns; until the bytes are on the disk, a power cut
  // could leave neither.
  if (copied && ::fsync(out) != 0) copied = osError(errno, "sync " + to.string());
  if (::close(out) != 0 && copied) copied = osError(errno, "close " + to.string());
  if (!copied) {
    ::unlink(to.c_str());
    return tl::unexpected(copied.error());
  }
  return Placed::Done;
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const fs::path& path, Opening opening) {
  const bool checked = opening == Opening::Checked;
  int fd = -1;
  do {
    fd = ::open(path.c_str(),
                checked ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !checked);
  if (fd < 0) {
    const int err = errno;
    if (checked && err == ELOOP) return Fail(Errc::NotFound, "open " + path.string() + ": a link");
    return osError(err, "open " + path.string());
  }
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError(errno, "stat " + path.string());
  if (checked) {
    if (!S_ISREG(st.st_mode)) {
      return Fail(Errc::NotFound, "open " + path.string() + ": not a regular file");
    }
    // Reads from here on wait for the disk as usual.
    (void)::fcntl(fd, F_SETFL, 0);
  }
  return ReadOnlyFile(std::move(file), InfoOf(st));
}

Result<size_t> ReadOnlyFile::Read(char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(file_.Native(), buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno, "read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<size_t> ReadOnlyFile::ReadAt(char* buf, size_t size, uint64_t offset) const {
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(file_.Native(), buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno, "read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<uint64_t> ReadOnlyFile::Size() const {
  struct stat st {};
  if (::fstat(file_.Native(), &st) != 0) return osError(errno, "stat");
  return static_cast<uint64_t>(st.st_size);
}

Result<void> SyncDir(const fs::path& dir) {
  // fsync needs a descriptor, and a folder can be opened only for reading. O_DIRECTORY refuses
  // anything that is not a folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError(errno, "open " + dir.string());
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) return osError(err, "sync " + dir.string());
  return {};
}

Result<HeldRecord> HeldRecord::Create(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError(errno, "create " + path.string());
  HeldRecord record(FileHandle(fd), path);
  // Nobody else can know the name yet, so the lock is free; taking it before writing means a
  // sweep never takes a record whose writer is still filling it.
  if (::flock(fd, LOCK_EX) != 0) {
    auto err = osError(errno, "lock " + path.string());
    record.Remove();
    return err;
  }
  return fill(std::move(record), text);
}

Result<std::optional<HeldRecord>> HeldRecord::TakeAbandoned(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osError(errno, "open " + path.string());
  HeldRecord record(FileHandle(fd), path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<HeldRecord>();
    return osError(errno, "lock " + path.string());
  }
  return std::optional<HeldRecord>(std::move(record));
}

Result<void> HeldRecord::Append(std::string_view text) {
  const int fd = file_.Native();
  if (::lseek(fd, 0, SEEK_END) < 0) return osError(errno, "seek " + path_.string());
  if (auto w = WriteAll(fd, text, path_); !w) return w;
  if (::fdatasync(fd) != 0) return osError(errno, "sync " + path_.string());
  return {};
}

Result<std::string> HeldRecord::Read() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_.Native(), buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno, "read " + path_.string());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

void HeldRecord::Remove() {
  if (!file_.Valid()) return;
  // Unlinked while still locked, so no other process takes it in between.
  ::unlink(path_.c_str());
  file_.Close();
}

Result<DirHandle> DirHandle::Open(const fs::path& path, Links links) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (links == Links::Refuse && (err == ELOOP || err == ENOTDIR)) {
      return Fail(path.string() + ": not a folder of its own (a link or a file is in its place)");
    }
    return osError(err, "open " + path.string());
  }
  return DirHandle(FileHandle(fd), path);
}

Result<DirHandle> DirHandle::OpenChild(const std::string& name, Access access) const {
  const fs::path shown = shown_ / name;
  int fd = ::openat(dir_.Native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(dir_.Native(), name.c_str(), DirMode(access)) != 0 && errno != EEXIST) {
      return osError(errno, "mkdir " + shown.string());
    }
    // Made here (or just now by someone else): what is held must be a folder, never a link put in
    // its place since.
    fd = ::openat(dir_.Native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return osError(errno, "open " + shown.string());
  return DirHandle(FileHandle(fd), shown);
}

Result<FileInfo> DirHandle::Info() const {
  struct stat st {};
  if (::fstat(dir_.Native(), &st) != 0) return osError(errno, "stat " + shown_.string());
  return InfoOf(st);
}

Result<fs::path> DirHandle::RealPath() const {
  auto real = ReadLink(Alias());
  if (!real) return tl::unexpected(real.error());
  // A folder removed while held reads as its old path with this mark; it is nowhere now.
  if (real->ends_with(" (deleted)") && !Stat(fs::path(*real))) {
    return Fail(Errc::NotFound, shown_.string() + ": the folder was removed");
  }
  return fs::path(*real);
}

Result<FileInfo> DirHandle::StatAt(const std::string& name) const {
  struct stat st {};
  if (::fstatat(dir_.Native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return osError(errno, "lstat " + (shown_ / name).string());
  }
  return InfoOf(st);
}

Result<Placed> DirHandle::RenameInto(const fs::path& from, const std::string& name) const {
  if (::renameat2(AT_FDCWD, from.c_str(), dir_.Native(), name.c_str(), RENAME_NOREPLACE) == 0) {
    return Placed::Done;
  }
  const int err = errno;
  if (err == EEXIST) return Placed::TargetExists;
  if (err == EXDEV) return Placed::CrossVolume;
  if (err == EINVAL || err == ENOSYS) return renameWithoutFlag(from, Alias() / name, err);
  return osError(err, twoPaths("rename", from, shown_ / name));
}

fs::path DirHandle::Alias() const { return "/proc/self/fd/" + std::to_string(dir_.Native()); }

Result<void> DirHandle::Sync() const {
  if (::fsync(dir_.Native()) != 0) return osError(errno, "sync " + shown_.string());
  return {};
}

Result<Placed> MakeDir(const fs::path& path, const FileInfo& like) {
  const auto mode = static_cast<mode_t>((like.mode & 0777) | 0700);
  if (::mkdir(path.c_str(), mode) == 0) return Placed::Done;
  if (errno == EEXIST) return Placed::TargetExists;
  return osError(errno, "mkdir " + path.string());
}

Result<Placed> MakeSymlink(const std::string& target, const fs::path& at) {
  if (::symlink(target.c_str(), at.c_str()) == 0) return Placed::Done;
  if (errno == EEXIST) return Placed::TargetExists;
  return osError(errno, "symlink " + target + " " + at.string());
}

Result<std::string> ReadLink(const fs::path& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return osError(errno, "readlink " + path.string());
    // readlink cuts a long target without an error and adds no terminator, so a completely filled
    // buffer may hold only part of it. A target of 256 characters fills the first buffer and is
    // read again from the start with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> SetTimes(const fs::path& path, int64_t mtimeNs) {
  const timespec t = toTimespec(mtimeNs);
  const timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return osError(errno, "chtimes " + path.string());
  }
  return {};
}

Result<void> RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return osError(errno, "remove " + path.string());
  return {};
}

Result<void> RemoveDir(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return osError(errno, "remove " + path.string());
  return {};
}

Result<std::vector<std::string>> ListDir(const fs::path& path) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return osError(errno, "open " + path.string());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it first is what tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return osError(errno, "readdir " + path.string());
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry it points into.
    names.emplace_back(name);
  }
  return names;
}

Result<void> AppendCreating(const fs::path& path, std::string_view header, std::string_view data,
                            Access access) {
  bool created = true;
  // Never through a link: one put in the log's place would have the records appended to whatever
  // file it names.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  FileMode(access));
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return osError(errno, "open " + path.string());
  std::string all;
  if (created) all = header;
  all += data;
  auto written = WriteAll(fd, all, path);
  if (::close(fd) != 0 && written) return osError(errno, "close " + path.string());
  return written;
}

int LocalUTCOffset(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // A moment whose year does not fit struct tm gives null, and the offset is then 0, as for UTC.
  if (::localtime_r(&t, &local) == nullptr) return 0;
  // The offset includes daylight saving time in force at that moment: two hours ahead of UTC gives
  // 7200.
  return static_cast<int>(local.tm_gmtoff);
}

LocalMoment LocalTime(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return {};
  LocalMoment m;
  m.year = local.tm_year + 1900;
  m.month = static_cast<unsigned>(local.tm_mon + 1);
  m.day = static_cast<unsigned>(local.tm_mday);
  m.secondsOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  m.utcOffset = static_cast<int>(local.tm_gmtoff);
  return m;
}

}  // namespace brevanto::platform
