#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "platform/watch.h"

namespace brevanto::platform {
namespace {

// What makes a scan see something different: entries made, removed or renamed, contents written
// (a download in progress writes often: each write pushes the quiet period on), times or mode
// changed, and the watched folder itself removed or renamed.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                             IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

struct FolderWatch::Impl {
  int inotify = -1;
  int wake = -1;  // an eventfd written when a stop is requested, so Wait ends at once
  std::mutex mu;  // guards watches
  std::map<std::string, int> watches;

  ~Impl() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::~FolderWatch() = default;

Result<std::unique_ptr<FolderWatch>> FolderWatch::Open() {
  auto impl = std::make_unique<Impl>();
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify < 0) return tl::unexpected(FromErrno(errno, "inotify"));
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return tl::unexpected(FromErrno(errno, "eventfd"));
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

FolderWatch::Watched FolderWatch::Set(const std::vector<std::string>& folders) {
  std::lock_guard lock(impl_->mu);
  Watched out;
  // Every listed folder is added again: for one already watched the system hands back the same
  // watch, and a folder that was removed and made anew (whose old watch went with it) gets a
  // new one.
  std::map<std::string, int> now;
  std::set<int> kept;
  for (const std::string& folder : folders) {
    if (out.limitReached) break;
    const int wd =
        ::inotify_add_watch(impl_->inotify, folder.c_str(), kEvents | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (wd < 0) {
      if (errno == ENOSPC) out.limitReached = true;
      continue;
    }
    now[folder] = wd;
    kept.insert(wd);
  }
  // Two paths of one folder share a watch: it goes only when neither is listed any more.
  for (const auto& [folder, wd] : impl_->watches) {
    if (kept.count(wd) == 0) ::inotify_rm_watch(impl_->inotify, wd);
  }
  impl_->watches = std::move(now);
  out.count = kept.size();
  return out;
}

bool FolderWatch::Wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  if (stop.stop_requested()) return false;
  std::stop_callback onStop(stop, [this] {
    const uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
  });
  pollfd fds[2] = {{impl_->inotify, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready <= 0 || stop.stop_requested()) return false;
  bool changed = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(impl_->inotify, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: everything waiting is read
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // A watch let go (by Set, or because its folder went) is no change of its own; an overflow
      // of the queue means changes were lost, which counts as a change.
      if ((e->mask & IN_IGNORED) == 0) changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return changed;
}

}  // namespace brevanto::platform
