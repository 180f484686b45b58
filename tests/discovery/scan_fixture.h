// Helpers for scanner and project tests: files with a given size and modification time, and the
// records of a scan relative to the temporary folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/scanner.h"
#include "model/records.h"
#include "platform/files.h"
#include "support/sized_file.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {

// Through platform/, since std::filesystem cannot set a folder's time on Windows.
inline void SetMtime(const std::filesystem::path& p, int64_t unixSeconds) {
  const auto set = platform::SetTimes(p, unixSeconds * 1'000'000'000);
  if (!set) throw std::runtime_error(set.error().text);
}

// A file of `size` bytes (sparse, so large sizes cost no disk) modified at `mtime` when non-zero.
inline std::filesystem::path AddSized(TempDir& dir, const std::filesystem::path& rel,
                                      uintmax_t size, int64_t mtime = 0) {
  const auto p = dir / rel;
  std::filesystem::create_directories(p.parent_path());
  MakeSizedFile(p, size, mtime * 1'000'000'000);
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

// The text of the path `rel` names inside `dir`, as the scanner writes paths: with the system's
// own separator throughout, which a "/" inside `rel` is not on Windows.
inline std::string PathText(const TempDir& dir, std::string_view rel) {
  return U8Text((dir / U8Path(rel)).make_preferred());
}

// `path` (the system's own text, "\\" between the names on Windows) relative to `base` and written
// with "/", as the relative part reads everywhere; all of `path` when it does not lie below.
inline std::string RelativeText(const std::string& path, const std::filesystem::path& base) {
  const auto generic = [](const std::string& text) {
    const std::u8string g = U8Path(text).generic_u8string();
    return std::string(g.begin(), g.end());
  };
  const std::string whole = generic(path);
  const std::string root = generic(U8Text(base));
  if (whole == root) return ".";
  const std::string prefix = root + "/";
  return whole.rfind(prefix, 0) == 0 ? whole.substr(prefix.size()) : whole;
}

// "kind path-relative-to-base" for each record, in order.
inline std::vector<std::string> Describe(const std::vector<Found>& found,
                                         const std::filesystem::path& base) {
  std::vector<std::string> out;
  for (const auto& f : found) {
    out.push_back(std::string(ToString(f.kind)) + " " + RelativeText(f.path, base));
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
