#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/posix_io.h"
#include "platform/shell.h"
#include "platform/shell_internal.h"

namespace brevanto::platform {
namespace {

// Runs argv as SpawnQuiet starts it and waits for it, for `limit` at most (then ends it);
// returns its exit status, -1 when a signal ended it.
Result<int> runWaited(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto started = SpawnQuiet(argv);
  if (!started) return tl::unexpected(started.error());
  const pid_t pid = *started;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return tl::unexpected(FromErrno(errno, "wait " + argv[0]));
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Fail(shell_internal::DidNotFinish(argv[0], limit));
}

}  // namespace

class PosixShell final : public Shell {
 public:
  explicit PosixShell(std::chrono::milliseconds notifyWait) : notifyWait_(notifyWait) {}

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
    auto r = runWaited({"notify-send", "--app-name=Brevanto", "--", title, message}, notifyWait_);
    if (!r) return tl::unexpected(r.error());
    if (*r != 0) return Fail("notify-send: exit status " + std::to_string(*r));
    return {};
  }

 private:
  // The shell only puts xdg-open in the background so that nothing is left to reap; the target
  // reaches xdg-open as an argument, never as shell text.
  static Result<void> openDetached(const std::string& target) {
    auto r = runWaited({"/bin/sh", "-c", "xdg-open \"$1\" &", "sh", target}, kNotifyWait);
    if (!r) return tl::unexpected(r.error());
    return {};
  }

  std::chrono::milliseconds notifyWait_;
};

std::shared_ptr<Shell> SystemShell(std::chrono::milliseconds notifyWait) {
  return std::make_shared<PosixShell>(notifyWait);
}

}  // namespace brevanto::platform
