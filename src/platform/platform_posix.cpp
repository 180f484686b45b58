#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

#include "base/env.h"
#include "base/fatal.h"
#include "platform/files.h"
#include "platform/posix_io.h"

namespace brevanto::platform {
namespace fs = std::filesystem;

Result<void> WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(FromErrno(errno, "write " + path.string()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<fs::path> HomeDir() {
  const std::string home = EnvText("HOME");
  if (!home.empty()) return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return Fail("the home folder cannot be found: $HOME is not set and the user has no entry");
}

Result<fs::path> UserConfigDir() {
  const std::string xdg = EnvText("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = HomeDir();
  if (!home) return tl::unexpected(home.error());
  return *home / ".config";
}

Result<void> MakeDirs(const fs::path& dir, Access access) {
  const mode_t mode = DirMode(access);
  if (dir.empty()) return Fail("mkdir: empty path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return tl::unexpected(FromErrno(ENOTDIR, "mkdir " + dir.string()));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, access); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return tl::unexpected(FromErrno(err, "mkdir " + dir.string()));
  }
  return {};
}

Result<void> MakePrivateDir(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, Access::Shared); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(FromErrno(errno, "mkdir " + dir.string()));
  }
  // Opened without following a link, and checked through that descriptor, so what is checked is
  // what gets its mode changed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return Fail(dir.string() + ": not a folder of its own (a link or a file is in its place)");
    }
    return tl::unexpected(FromErrno(err, "open " + dir.string()));
  }
  struct stat st {};
  Result<void> out;
  if (::fstat(fd, &st) != 0) {
    out = tl::unexpected(FromErrno(errno, "stat " + dir.string()));
  } else if (st.st_uid != ::geteuid()) {
    out = Fail(dir.string() + ": the folder belongs to another user");
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    out = tl::unexpected(FromErrno(errno, "chmod " + dir.string()));
  }
  ::close(fd);
  return out;
}

namespace {

Result<void> writePrivate(const fs::path& path, std::string_view data, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(FromErrno(errno, "open " + path.string()));
  // A file left over from an earlier run may carry wider permissions. Best effort: on a file this
  // process could open for writing, fchmod fails only when another user owns it.
  (void)::fchmod(fd, 0600);
  auto written = WriteAll(fd, data, path);
  if (written && sync && ::fsync(fd) != 0) {
    written = tl::unexpected(FromErrno(errno, "sync " + path.string()));
  }
  if (::close(fd) != 0 && written) {
    return tl::unexpected(FromErrno(errno, "close " + path.string()));
  }
  return written;
}

}  // namespace

Result<void> WritePrivateFile(const fs::path& path, std::string_view data) {
  return writePrivate(path, data, false);
}

Result<void> ReplaceFileDurably(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  // The temporary file sits beside the target because rename cannot cross file systems.
  tmp += ".tmp";
  // The data must be on the disk before the rename, or a power cut could leave the new name on an
  // empty or partial file.
  if (auto w = writePrivate(tmp, data, true); !w) return w;
  if (auto r = RenameReplace(tmp, path); !r) return r;
  return SyncDir(path.parent_path());
}

Result<void> RenameReplace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return tl::unexpected(FromErrno(errno, "rename " + from.string() + " " + to.string()));
  }
  return {};
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error e = FromErrno(err, "open " + path.string());
    // Lets callers tell a file that does not exist from one that cannot be opened.
    if (err == ENOENT) e.code = Errc::NotFound;
    return tl::unexpected(e);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(FromErrno(err, "read " + path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string HostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, since gethostname need not terminate a name it had
  // to cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool StdoutTakesColours() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const std::string term = EnvText("TERM");
  return !term.empty() && term != "dumb" && EnvText("NO_COLOR").empty();
}

std::string_view OSName() {
#if defined(__APPLE__)
  return "macOS";
#else
  return "Linux";
#endif
}

// --- listener ---------------------------------------------------------------------------------

Result<Listener> ListenTCP4(int port) {
  const std::string where = "listen tcp 0.0.0.0:" + std::to_string(port);
  if (port < 0 || port > 65535) return Fail(where + ": invalid port");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(FromErrno(errno, where + ": socket"));
  // Lets a restarted copy bind at once while old connections linger in TIME_WAIT; without it
  // binding still works, only later.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(FromErrno(err, where + ": bind"));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(FromErrno(err, where + ": listen"));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  int actual = port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    actual = ntohs(bound.sin_port);
  }
  return Listener(SocketHandle(fd), actual);
}

// --- signals ----------------------------------------------------------------------------------

namespace {
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockQuitSignals() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct QuitSignalWatcher::Impl {
  std::jthread thread;
};

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> onSignal) : impl_(new Impl) {
  impl_->thread = std::jthread([cb = std::move(onSignal)](std::stop_token stop) {
    GuardThread("signals", [&] {
      const sigset_t set = quitSignals();
      // A short wait keeps the thread responsive to destruction without another wake-up channel.
      const timespec tick{0, 200'000'000};
      while (!stop.stop_requested()) {
        // Returns the number of a pending signal and removes it, or -1 once 200 ms pass, which
        // just starts another round. The signals must already be blocked in every thread, or their
        // default action would end the process. The callback runs again for each further signal.
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) cb();
      }
    });
  });
}

// Destroying the jthread requests a stop and joins, so this can wait for one tick or for a running
// callback. The callback must therefore not destroy its own watcher. The definition stands here
// because Impl is complete only in this place.
QuitSignalWatcher::~QuitSignalWatcher() = default;

}  // namespace brevanto::platform
