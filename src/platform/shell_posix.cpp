#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

Result<void> OpenURL(const std::string& url) {
  // The shell only puts xdg-open in the background so that nothing is left to reap; the URL
  // reaches xdg-open as an argument, never as shell text.
  auto r = runWaited({"/bin/sh", "-c", "xdg-open \"$1\" &", "sh", url});
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace brevanto::platform
