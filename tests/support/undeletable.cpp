#include "support/undeletable.h"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brevanto::testkit {

#ifdef _WIN32

Undeletable::Undeletable(std::filesystem::path path) : path_(std::move(path)) {
  // A folder opens only with backup semantics.
  HANDLE h = CreateFileW(path_.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    handle_ = h;
    ok_ = true;
  }
}

Undeletable::~Undeletable() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

#else

namespace {

bool setImmutable(const std::filesystem::path& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

}  // namespace

Undeletable::Undeletable(std::filesystem::path path) : path_(std::move(path)) {
  if (geteuid() == 0) {
    ok_ = setImmutable(path_, true);
  } else if (std::filesystem::is_directory(path_)) {
    ok_ = chmod(path_.c_str(), 0555) == 0;
  }
}

Undeletable::~Undeletable() {
  if (geteuid() == 0) {
    setImmutable(path_, false);
  } else if (ok_) {
    chmod(path_.c_str(), 0755);
  }
}

#endif

}  // namespace brevanto::testkit
