// Live state of the running scan, written by the scanner and read by status answers without
// taking any lock of the scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace brevanto {

// Where a scan is, in the order a scan goes through them. A large home spends minutes in the walk
// and again in the duplicate pass; the dashboard names the step so that neither looks frozen.
enum class ScanPhase : uint8_t {
  Idle,        // no scan runs
  Starting,    // a scan has begun, no root is walked yet
  Walking,     // the scanner walks the roots (files, root)
  Saving,      // the walk is merged into the store
  Duplicates,  // same-size files are fingerprinted (hashed of hashTotal)
};

// The text of a phase in the status answers.
constexpr std::string_view PhaseName(ScanPhase p) {
  switch (p) {
    case ScanPhase::Starting:
      return "starting";
    case ScanPhase::Walking:
      return "walking";
    case ScanPhase::Saving:
      return "saving";
    case ScanPhase::Duplicates:
      return "duplicates";
    case ScanPhase::Idle:
      break;
  }
  return "idle";
}

struct Progress {
  std::atomic<bool> running{false};
  std::atomic<int64_t> files{0};  // files reported so far by the running (or last) scan
  Guarded<std::string> root;      // base name of the root being walked; kept after the scan
  std::atomic<ScanPhase> phase{ScanPhase::Idle};
  // The duplicate pass of the running (or last) scan: files fingerprinted so far, and how many
  // candidates there were when it began (0 when none).
  std::atomic<int64_t> hashed{0};
  std::atomic<int64_t> hashTotal{0};

  // A scan that starts keeps the last root's name until the walk reaches its first root, so the
  // phase, not the name, tells whether a root is known yet.
  void SetRoot(std::string name) {
    root.With([&](std::string& r) { r = std::move(name); });
    ScanPhase starting = ScanPhase::Starting;
    phase.compare_exchange_strong(starting, ScanPhase::Walking);
  }
  std::string Root() const { return root.Copy(); }
};

}  // namespace brevanto
