// Helpers for scanner and project tests: files with a given size and modification time, and the
// records of a scan relative to the temporary folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "model/records.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {

inline void SetMtime(const std::filesystem::path& p, int64_t unixSeconds) {
  using namespace std::chrono;
  std::filesystem::last_write_time(
      p, std::filesystem::file_time_type::clock::from_sys(sys_seconds{seconds{unixSeconds}}));
}

// A file of `size` bytes (sparse, so large sizes cost no disk) modified at `mtime` when non-zero.
inline std::filesystem::path AddSized(TempDir& dir, const std::filesystem::path& rel,
                                      uintmax_t size, int64_t mtime = 0) {
  const auto p = dir.AddFile(rel);
  std::filesystem::resize_file(p, size);
  if (mtime != 0) SetMtime(p, mtime);
  return p;
}

// "kind path-relative-to-base" for each record, in order.
inline std::vector<std::string> Describe(const std::vector<Found>& found,
                                         const std::filesystem::path& base) {
  std::vector<std::string> out;
  const std::string prefix = base.string() + "/";
  for (const auto& f : found) {
    std::string rel = f.path.rfind(prefix, 0) == 0 ? f.path.substr(prefix.size()) : f.path;
    out.push_back(std::string(ToString(f.kind)) + " " + rel);
  }
  return out;
}

}  // namespace brevanto::testkit
