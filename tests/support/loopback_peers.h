// Loopback callers in tests are this test program's own connections. On Windows a caller's
// account is found through the process the system's connection table names for it, and Wine's
// table names no process for any connection (every one shows process 0), so under Wine the
// lookup is replaced for the life of the object: each connection is this process's. On Linux and
// on Windows itself nothing changes, so there the real lookup is what the test runs through.
#pragma once

#include <cstdint>

#include "platform/peer.h"
#include "support/process.h"

namespace brevanto::testkit {

class LoopbackCallersAreThisProcess {
 public:
  LoopbackCallersAreThisProcess() {
#ifdef _WIN32
    replaced_ = RunningUnderWine();
    if (replaced_) {
      platform::SetProcessLookup(
          [](const platform::Endpoint&, const platform::Endpoint&) -> Result<uint32_t> {
            return static_cast<uint32_t>(ProcessId());
          });
    }
#endif
  }
  ~LoopbackCallersAreThisProcess() {
#ifdef _WIN32
    if (replaced_) platform::SetProcessLookup(nullptr);
#endif
  }
  LoopbackCallersAreThisProcess(const LoopbackCallersAreThisProcess&) = delete;
  LoopbackCallersAreThisProcess& operator=(const LoopbackCallersAreThisProcess&) = delete;

 private:
  [[maybe_unused]] bool replaced_ = false;
};

}  // namespace brevanto::testkit
