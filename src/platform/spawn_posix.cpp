/*
 * Describes the child in two objects, file actions for its descriptors and attributes for its
 * signals and session, then starts it with posix_spawnp. Both are destroyed before the result is
 * checked, so success and failure release them alike. The caller has to reap the returned process,
 * as runWaited does.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "platform/posix_io.h"

extern char** environ;

namespace brevanto::platform {

Result<pid_t> spawnQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("start: nothing to start");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Descriptors opened without close-on-exec (the log file among them) stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers borrow argv's strings, which stay alive through the call; the null after them
  // ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number, so rc is passed on here instead of errno.
  if (rc != 0) return tl::unexpected(FromErrno(rc, "start " + argv[0]));
  return pid;
}

}  // namespace brevanto::platform
