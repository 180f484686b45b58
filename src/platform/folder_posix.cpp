#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folder.h"
#include "platform/posix_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;
namespace {

FileType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

DIR* stream(void* p) { return static_cast<DIR*>(p); }

}  // namespace

Folder::Folder(const fs::path& path, bool followLink) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!followLink) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) ::close(fd);
}

void Folder::Close() {
  if (dir_ != nullptr) ::closedir(stream(dir_));
  dir_ = nullptr;
}

bool Folder::ReadEntries(std::vector<DirEntry>& out) {
  if (dir_ == nullptr) return false;
  DIR* dir = stream(dir_);
  if (read_) ::rewinddir(dir);
  read_ = true;
  const size_t start = out.size();
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno == 0) return true;
      out.resize(start);
      return false;
    }
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    FileType type = FileType::Other;
    switch (d->d_type) {
      case DT_REG:
        type = FileType::Regular;
        break;
      case DT_DIR:
        type = FileType::Directory;
        break;
      case DT_LNK:
        type = FileType::Symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the type to a metadata read. An entry that vanished in the
        // meantime is left out.
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = typeOfMode(st.st_mode);
        break;
      }
      default:
        break;
    }
    out.push_back(DirEntry{name, type});
  }
}

Result<FileInfo> Folder::Stat(const std::string& name) const {
  if (dir_ == nullptr) return Fail(Errc::NotFound, "stat " + name + ": the folder is not open");
  struct stat st {};
  if (::fstatat(::dirfd(stream(dir_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError(errno, "lstat " + name);
  }
  return InfoOf(st);
}

Folder Folder::Child(const std::string& name) const {
  Folder child;
  if (dir_ == nullptr) return child;
  int fd = -1;
  do {
    fd = ::openat(::dirfd(stream(dir_)), name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return child;
  child.dir_ = ::fdopendir(fd);
  if (child.dir_ == nullptr) ::close(fd);
  return child;
}

}  // namespace brevanto::platform
