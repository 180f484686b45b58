// Thread priority for background work: scans and fingerprinting must not slow down what the
// person is doing, nor the answers of the HTTP threads.
#pragma once

#include "base/result.h"

namespace brevanto::platform {

// Puts the calling thread, and only it, at the lowest CPU priority and in the idle I/O class, so
// it runs on what other work leaves over. There is no way back: an ordinary user may lower a
// thread's priority but not raise it again, so lower only threads made for background work.
// Threads started from a lowered thread inherit its priority.
Result<void> LowerThisThreadPriority();

struct ThreadPriority {
  int nice = 0;         // CPU priority, -20 (highest) to 19 (lowest)
  bool idleIO = false;  // in the idle I/O class: served only when the disk is otherwise idle
};

// The calling thread's priority.
ThreadPriority ThisThreadPriority();

}  // namespace brevanto::platform
