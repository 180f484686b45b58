// brevanto-bench scan HOME: the scanner over the default roots of HOME, against a bare walk of
// the same roots (opendir/readdir and fstatat of every entry, nothing else) as the floor that no
// scanner can beat. Both run in this process on a warm cache; each is timed three times and the
// best time counts, which keeps noise from other programs out of the ratio.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "core/config.h"
#include "discovery/scanner.h"

namespace brevanto::bench {
namespace {

constexpr int kRuns = 3;

// Entries seen by the bare walk: every name below the root, links not followed.
int64_t bareWalk(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int64_t entries = 0;
  std::vector<std::string> subfolders;
  while (const dirent* d = readdir(dir)) {
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++entries;
    if (S_ISDIR(st.st_mode)) subfolders.push_back(folder + "/" + name);
  }
  closedir(dir);
  for (const auto& sub : subfolders) entries += bareWalk(sub);
  return entries;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runScan(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: brevanto-bench scan HOME\n");
    return 2;
  }
  const std::filesystem::path home = args[0];
  const std::vector<std::string> roots = DefaultSettings(home).roots;
  if (roots.empty()) {
    std::fprintf(stderr, "scan: no default roots under %s\n", home.c_str());
    return 1;
  }

  int64_t entries = 0;
  for (const auto& r : roots) entries += bareWalk(r);  // warms the cache

  double floorSeconds = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (const auto& r : roots) n += bareWalk(r);
    floorSeconds = std::min(floorSeconds, secondsSince(start));
    entries = n;
  }

  double seconds = 1e9;
  size_t records = 0;
  for (int i = 0; i < kRuns; ++i) {
    Progress progress;
    Scanner s;
    s.roots = roots;
    s.bin = (home / "Brevanto Bin").string();
    s.progress = &progress;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Found> found = s.Scan();
    seconds = std::min(seconds, secondsSince(start));
    records = found.size();
  }

  std::printf(
      "{\"records\":%zu,\"entries\":%lld,\"seconds\":%.3f,\"floor_seconds\":%.3f,"
      "\"ratio\":%.2f,\"peak_rss\":%lld}\n",
      records, static_cast<long long>(entries), seconds, floorSeconds,
      floorSeconds > 0 ? seconds / floorSeconds : 0.0, PeakRSSBytes());
  return 0;
}

BREVANTO_BENCH_COMMAND("scan", "HOME", runScan);

}  // namespace
}  // namespace brevanto::bench
