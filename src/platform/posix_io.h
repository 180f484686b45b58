// Small POSIX helpers shared by the platform's own files.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace brevanto::platform {

// The permission bits of a new folder or file with the given access.
inline mode_t DirMode(Access access) { return access == Access::Private ? 0700 : 0755; }
inline mode_t FileMode(Access access) { return access == Access::Private ? 0600 : 0644; }

// What a stat call reported, as the platform's interface shows it.
FileInfo InfoOf(const struct stat& st);

// The error of a failed call on a path: code NotFound when the path is missing, else Internal.
tl::unexpected<Error> PathError(int err, std::string_view context);

// Writes all of data to fd, retrying after interruptions and short writes.
Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path);

// The attributes and file actions every child of this process starts with: stdin, stdout and
// stderr on /dev/null, an empty signal mask and every signal at its default action (this process
// blocks its quit signals and libraries may ignore others: a child must start with neither, or it
// could not be stopped the ordinary way), and no other descriptor of this process but `pass`,
// which the child finds as its descriptor 3. `flags` adds to the spawn flags these need (a new
// session, a process group of its own). Destroys both on scope exit.
class QuietSpawn {
 public:
  static constexpr int kPassedFd = 3;
  explicit QuietSpawn(short flags, int pass = -1);
  ~QuietSpawn();
  QuietSpawn(const QuietSpawn&) = delete;
  QuietSpawn& operator=(const QuietSpawn&) = delete;

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  posix_spawnattr_t* Attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts argv[0] (looked up in PATH when it holds no "/") in a new session, with stdin, stdout and
// stderr on /dev/null as QuietSpawn sets them up and no descriptor of this process; returns its
// process id without waiting. "start ARGV0: reason" when it cannot be started.
Result<pid_t> SpawnQuiet(const std::vector<std::string>& argv);

}  // namespace brevanto::platform
