// Live state of the running scan, written by the scanner and read by status answers without
// taking any lock of the scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/guarded.h"

namespace brevanto {

struct Progress {
  std::atomic<bool> running{false};
  std::atomic<int64_t> files{0};  // files reported so far by the running (or last) scan
  Guarded<std::string> root;      // base name of the root being walked; kept after the scan

  void SetRoot(std::string name) {
    root.With([&](std::string& r) { r = std::move(name); });
  }
  std::string Root() const { return root.Copy(); }
};

}  // namespace brevanto
