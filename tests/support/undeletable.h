// Makes a file or a folder's entries impossible to remove or rename for as long as the object
// lives: immutable for root (who ignores permissions), a read-only folder for a plain user (a
// file stays removable then: ok() is false).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace brevanto::testkit {

class Undeletable {
 public:
  explicit Undeletable(std::filesystem::path path) : path_(std::move(path)) {
    if (geteuid() == 0) {
      ok_ = setImmutable(true);
    } else if (std::filesystem::is_directory(path_)) {
      ok_ = chmod(path_.c_str(), 0555) == 0;
    }
  }
  ~Undeletable() {
    if (geteuid() == 0) {
      setImmutable(false);
    } else if (ok_) {
      chmod(path_.c_str(), 0755);
    }
  }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;
  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) {
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }

  std::filesystem::path path_;
  bool ok_ = false;
};

}  // namespace brevanto::testkit
