#include <windows.h>

#include "platform/priority.h"
#include "platform/win32_io.h"

namespace brevanto::platform {
namespace {

// Whether this thread entered background mode; the mode itself cannot be read back.
thread_local bool inBackgroundMode = false;

}  // namespace

Result<void> LowerThisThreadPriority() {
  // Background mode lowers the thread's CPU, disk and memory priority together.
  if (::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    inBackgroundMode = true;
    return {};
  }
  // Where the mode is refused, the lowest CPU priority is the part that remains.
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE)) {
    return LastError("set the thread priority");
  }
  return {};
}

bool ThisThreadInBackground() {
  if (inBackgroundMode) return true;
  return ::GetThreadPriority(::GetCurrentThread()) == THREAD_PRIORITY_IDLE;
}

}  // namespace brevanto::platform
