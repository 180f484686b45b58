// The freedesktop.org trash: an item goes to "files/NAME" of a trash folder and is described by
// "info/NAME.trashinfo" (its original path and the time of deletion), which file managers read to
// list and restore it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include "base/env.h"
#include "base/percent.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix_io.h"
#include "platform/trash.h"
#include "platform/trash_internal.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

namespace {

using trash_internal::Failure;

struct TrashDir {
  fs::path files;
  fs::path info;
  fs::path topdir;  // empty for the home trash, whose info holds absolute paths
};

// A folder of the trash: created owner-only when missing; an existing one must be a real folder
// (not a link another user could point elsewhere).
std::optional<Failure> ensureDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
  if (errno != EEXIST) return Failure{errno, "cannot create the trash folder " + dir.string()};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failure{errno, "cannot examine " + dir.string()};
  if (!S_ISDIR(st.st_mode)) return Failure{ENOTDIR, dir.string() + " is not a folder"};
  return std::nullopt;
}

fs::path homeTrash(const fs::path& given) {
  if (!given.empty()) return given / ".local/share/Trash";
  const std::string xdg = EnvText("XDG_DATA_HOME");
  if (xdg.starts_with('/')) return fs::path(xdg) / "Trash";
  auto home = HomeDir();
  return (home ? *home : fs::path("/")) / ".local/share/Trash";
}

std::optional<Failure> openHomeTrash(const fs::path& home, TrashDir& t, dev_t& dev) {
  const fs::path root = homeTrash(home);
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);  // ~/.local/share may not exist yet
  for (const fs::path& d : {root, root / "files", root / "info"}) {
    if (auto f = ensureDir(d)) return f;
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Failure{errno, "cannot examine " + root.string()};
  dev = st.st_dev;
  t = TrashDir{root / "files", root / "info", {}};
  return std::nullopt;
}

// The top folder of the volume that holds item: its highest ancestor on the same device.
fs::path topdirOf(const fs::path& item, dev_t dev) {
  fs::path top = item.parent_path();
  while (top.has_relative_path()) {
    const fs::path up = top.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
  }
  return top;
}

std::optional<Failure> openVolumeTrash(const fs::path& item, dev_t dev, TrashDir& t) {
  const fs::path top = topdirOf(item, dev);
  const fs::path root = top / (".Trash-" + std::to_string(::getuid()));
  if (::mkdir(root.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Failure{errno, "cannot create the trash folder " + root.string()};
    // Anyone who can write to the top of the volume could have made this folder; only a real
    // folder of this user's keeps the items private and where they seem to be.
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return Failure{errno, "cannot examine " + root.string()};
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      return Failure{EPERM, "the trash folder " + root.string() + " does not belong to this user"};
    }
  }
  for (const fs::path& d : {root / "files", root / "info"}) {
    if (auto f = ensureDir(d)) return f;
  }
  t = TrashDir{root / "files", root / "info", top};
  return std::nullopt;
}

// Percent-encodes a path for the Path key, leaving "/" and the unreserved characters.
std::string escapePath(const std::string& path) { return PercentEncode(path, "-_.!~*'()/"); }

std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

}  // namespace

std::optional<Failure> trash_internal::TrashOne(const fs::path& item, const fs::path& home) {
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) return Failure{errno, "cannot examine " + item.string()};

  TrashDir trash;
  dev_t homeDev = 0;
  if (auto f = openHomeTrash(home, trash, homeDev)) return f;
  if (st.st_dev != homeDev) {
    if (auto f = openVolumeTrash(item, st.st_dev, trash)) return f;
  }
  const std::string original =
      trash.topdir.empty() ? item.string() : item.lexically_relative(trash.topdir).string();
  const std::string infoText =
      "[Trash Info]\nPath=" + escapePath(original) + "\nDeletionDate=" + deletionDate() + "\n";

  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = CandidateName(item.filename(), n).string();
    const fs::path infoPath = trash.info / (name + ".trashinfo");
    // Creating the info file first and exclusively claims the name against other programs
    // trashing at the same moment.
    const int fd =
        ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Failure{errno, "cannot write " + infoPath.string()};
    }
    auto written = WriteAll(fd, infoText, infoPath);
    const int closeErr = ::close(fd) != 0 ? errno : 0;
    if (!written || closeErr != 0) {
      ::unlink(infoPath.c_str());
      if (!written) return Failure{written.error().text, "cannot describe it in the trash"};
      return Failure{closeErr, "cannot write " + infoPath.string()};
    }
    // The name was reserved by its info file, so only a stray file left in files/ without one
    // can be in the way.
    const auto moved = RenameNoReplace(item, trash.files / name);
    if (moved && *moved == Placed::Done) return std::nullopt;
    ::unlink(infoPath.c_str());
    if (moved && *moved == Placed::TargetExists) continue;
    const std::string into = "cannot move it into " + trash.files.string();
    if (!moved) return Failure{moved.error().text, into};
    return Failure{EXDEV, into};
  }
  return Failure{EEXIST, "no free name in " + trash.files.string()};
}

}  // namespace brevanto::platform
