#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/priority.h"

namespace brevanto::platform {
namespace {

// From the kernel's ioprio interface, which the C library does not wrap.
constexpr int kIoprioWhoProcess = 1;  // a thread id counts as a process here
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

Result<void> LowerThisThreadPriority() {
  const pid_t tid = threadID();
  // On Linux the nice value belongs to each thread: a thread id here changes just that thread.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) {
    return tl::unexpected(FromErrno(errno, "setpriority"));
  }
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) !=
      0) {
    return tl::unexpected(FromErrno(errno, "ioprio_set"));
  }
  return {};
}

bool ThisThreadInBackground() {
  const pid_t tid = threadID();
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0 || nice != 19) return false;
  const long io = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
  return io >= 0 && (io >> kIoprioClassShift) == kIoprioClassIdle;
}

}  // namespace brevanto::platform
