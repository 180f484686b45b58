// A temporary folder on another volume than the temp folder, removed at the end of the test, for
// moves that must copy instead of rename. On Linux it lies in /dev/shm, a memory file system;
// under Wine, drive Z: is the Linux root and so another volume than C:, the prefix's own drive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {

class OtherVolumeDir {
 public:
  OtherVolumeDir() {
#ifdef _WIN32
    const std::filesystem::path parent = L"Z:\\dev\\shm";
#else
    const std::filesystem::path parent = "/dev/shm";
#endif
    try {
      path_ = MakeUniqueDir(parent, "brevanto-test-");
    } catch (const std::exception&) {
      // No such volume here: UsableAgainst tells the test.
    }
  }
  ~OtherVolumeDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  OtherVolumeDir(const OtherVolumeDir&) = delete;
  OtherVolumeDir& operator=(const OtherVolumeDir&) = delete;

  // Whether the folder exists and lies on another device than `other`.
  bool UsableAgainst(const std::filesystem::path& other) const {
    if (path_.empty()) return false;
    const auto a = platform::Stat(path_);
    const auto b = platform::Stat(other);
    return a && b && a->device != b->device;
  }

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace brevanto::testkit
