#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "platform/posix_io.h"

extern char** environ;

namespace brevanto::platform {

QuietSpawn::QuietSpawn(short flags, int pass) {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (pass >= 0) posix_spawn_file_actions_adddup2(&actions_, pass, kPassedFd);
  // Descriptors opened without close-on-exec (the log file among them) stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions_, pass >= 0 ? kPassedFd + 1 : kPassedFd);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(
      &attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

QuietSpawn::~QuietSpawn() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

Result<pid_t> SpawnQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("start: nothing to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  QuietSpawn spawn(POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], spawn.Actions(), spawn.Attr(), args.data(), environ);
  if (rc != 0) return tl::unexpected(FromErrno(rc, "start " + argv[0]));
  return pid;
}

}  // namespace brevanto::platform
