// The desktop's trash as a test sees it: whether a file sent there arrived, rather than being
// deleted for good. On Linux the trash is the freedesktop one of a folder of the test's own
// (XDG_DATA_HOME, for the life of the object). On Windows it is the Recycle Bin; Wine keeps that in
// the freedesktop trash of the Linux home and deletes for good when its folders are missing, so
// they are made here, and there each item's record names where it came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "support/env.h"

namespace brevanto::testkit {

class TrashProbe {
 public:
  explicit TrashProbe(const std::filesystem::path& root);
  ~TrashProbe();
  TrashProbe(const TrashProbe&) = delete;
  TrashProbe& operator=(const TrashProbe&) = delete;

  // Whether the item that was at `original` went to the trash since this object was made. On
  // Windows itself (not Wine) the Recycle Bin is only counted: some item arrived there.
  bool Holds(const std::filesystem::path& original) const;
  // The trash's copy of that item; empty when it is not there, and on Windows itself, whose
  // Recycle Bin keeps its files out of sight.
  std::filesystem::path Where(const std::filesystem::path& original) const;

 private:
  std::filesystem::path root_;
  std::unique_ptr<ScopedEnv> env_;
#ifdef _WIN32
  std::filesystem::path wineInfo_;  // Wine's trash records
  int64_t before_ = 0;              // items in the Recycle Bin at the start
#endif
};

}  // namespace brevanto::testkit
