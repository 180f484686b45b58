// Thread priority for background work: scans and fingerprinting must not slow down what the
// person is doing, nor the answers of the HTTP threads.
#pragma once

#include "base/result.h"

namespace brevanto::platform {

// Puts the calling thread, and only it, at the lowest CPU priority and in the idle I/O class, so
// it runs on what other work leaves over. There is no way back: an ordinary user may lower a
// thread's priority but not raise it again, so lower only threads made for background work.
// Threads started from a lowered thread inherit its priority on Linux but not on Windows: a
// lowered thread that starts helpers of its own lowers them too. (Windows: background mode,
// which lowers CPU and I/O priority together, else the idle CPU priority alone.)
Result<void> LowerThisThreadPriority();

// Whether the calling thread runs as LowerThisThreadPriority leaves it: at the lowest CPU priority
// and served by the disk only when it is otherwise idle.
bool ThisThreadInBackground();

}  // namespace brevanto::platform
