// A temporary folder on another volume than the temp folder (in /dev/shm, a memory file system),
// removed at the end of the test, for moves that must copy instead of rename.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brevanto::testkit {

class OtherVolumeDir {
 public:
  OtherVolumeDir() {
    std::string tmpl = "/dev/shm/brevanto-test-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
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
    struct stat a {};
    struct stat b {};
    return !path_.empty() && stat(path_.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 &&
           a.st_dev != b.st_dev;
  }

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace brevanto::testkit
