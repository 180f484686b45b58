#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/shell.h"

extern char** environ;

namespace brevanto::platform {
namespace {

// Runs argv with stdin, stdout and stderr on /dev/null, in a new session, with the default signal
// mask (the program blocks its quit signals), and waits for it.
Result<int> runWaited(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(FromErrno(rc, "start " + argv[0]));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(FromErrno(errno, "wait " + argv[0]));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

class PosixShell final : public Shell {
 public:
  Result<void> OpenURL(const std::string& url) override { return openDetached(url); }

  Result<void> Reveal(const std::string& path) override {
    struct stat st {};
    std::string folder = path;
    // A file, or a path that is gone or cannot be examined, is shown through its folder.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      const size_t slash = path.find_last_of('/');
      folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    }
    return openDetached(folder);
  }

  Result<void> Notify(const std::string& title, const std::string& message) override {
    auto r = runWaited({"notify-send", "--app-name=Brevanto", "--", title, message});
    if (!r) return tl::unexpected(r.error());
    if (*r != 0) return Fail("notify-send: exit status " + std::to_string(*r));
    return {};
  }

 private:
  // The shell only puts xdg-open in the background so that nothing is left to reap; the target
  // reaches xdg-open as an argument, never as shell text.
  static Result<void> openDetached(const std::string& target) {
    auto r = runWaited({"/bin/sh", "-c", "xdg-open \"$1\" &", "sh", target});
    if (!r) return tl::unexpected(r.error());
    return {};
  }
};

std::shared_ptr<Shell> SystemShell() { return std::make_shared<PosixShell>(); }

}  // namespace brevanto::platform
