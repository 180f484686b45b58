// Helpers for scanner and project tests: files with a given size and modification time, and the
// records of a scan relative to the temporary folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/scanner.h"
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
inline std::filesystem::path AddSized(TempDir& dir, const char* rel, uintmax_t size,
                                      int64_t mtime = 0) {
  return AddSized(dir, U8Path(rel), size, mtime);
}
inline std::filesystem::path AddSized(TempDir& dir, const std::string& rel, uintmax_t size,
                                      int64_t mtime = 0) {
  return AddSized(dir, U8Path(rel), size, mtime);
}

// "kind path-relative-to-base" for each record, in order.
inline std::vector<std::string> Describe(const std::vector<Found>& found,
                                         const std::filesystem::path& base) {
  std::vector<std::string> out;
  // Record paths are the system's own text ("\\" between the names on Windows); the relative
  // part reads with "/" everywhere.
  const std::string prefix = U8Text(base / "");
  for (const auto& f : found) {
    std::string rel = f.path.rfind(prefix, 0) == 0 ? f.path.substr(prefix.size()) : f.path;
    const std::u8string generic = U8Path(rel).generic_u8string();
    out.push_back(std::string(ToString(f.kind)) + " " +
                  std::string(generic.begin(), generic.end()));
  }
  return out;
}

// The records of a scan at `now` of `roots` (relative to `home`), with the Bin in `home`.
inline std::vector<Found> ScanRoots(const TempDir& home, std::vector<std::string> roots,
                                    int64_t now, int64_t limit = 0) {
  Scanner s;
  for (auto& r : roots) r = U8Text(home / r);
  s.roots = roots;
  s.bin = U8Text(home / "Brevanto Bin");
  s.limit = limit;
  s.now = FromUnixSeconds(now);
  return s.Scan();
}

}  // namespace brevanto::testkit
