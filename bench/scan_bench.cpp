// brevanto-bench scan HOME: the scanner over the default roots of HOME, against a bare walk of
// the same roots (BareWalk: the system's plain directory listing of every entry, nothing else) as
// the floor that no scanner can beat. Both run in this process on a warm cache; each is timed five
// times and the best time counts, which keeps noise from other programs out of the ratio. The
// scanner runs with its default readers (`seconds`, `ratio`) and with one thread
// (`one_thread_seconds`, `one_thread_ratio`). CPU times (user and system, all threads of the
// process) are printed too: on a busy machine they show the work itself.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "config/config.h"
#include "discovery/scanner.h"
#include "platform/path_utf8.h"

namespace brevanto::bench {
namespace {

constexpr int kRuns = 5;

int64_t bareWalk(const std::string& folder) { return BareWalk(platform::PathFromUTF8(folder)); }

// Wall and CPU time of one run; Stop keeps the best of each.
class Timer {
 public:
  void Stop(double& bestWall, double& bestCPU) const {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    bestWall = std::min(bestWall, wall);
    bestCPU = std::min(bestCPU, ProcessCPUSeconds() - cpu_);
  }

 private:
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
  double cpu_ = ProcessCPUSeconds();
};

int runScan(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: brevanto-bench scan HOME\n");
    return 2;
  }
  const std::filesystem::path home = platform::PathFromUTF8(args[0]);
  const std::vector<std::string> roots = DefaultSettings(home).roots;
  if (roots.empty()) {
    std::fprintf(stderr, "scan: no default roots under %s\n", args[0].c_str());
    return 1;
  }

  int64_t entries = 0;
  for (const auto& r : roots) entries += bareWalk(r);  // warms the cache

  // The two walks take turns, so that a burst of load from other programs hits both alike.
  double floorSeconds = 1e9, floorCPU = 1e9, seconds = 1e9, cpu = 1e9;
  double oneSeconds = 1e9, oneCPU = 1e9;
  size_t records = 0, oneRecords = 0;
  for (int i = 0; i < kRuns; ++i) {
    Timer floorTimer;
    int64_t n = 0;
    for (const auto& r : roots) n += bareWalk(r);
    floorTimer.Stop(floorSeconds, floorCPU);
    entries = n;

    for (const int threads : {0, 1}) {
      Progress progress;
      Scanner s;
      s.roots = roots;
      s.bin = platform::PathToUTF8(home / "Brevanto Bin");
      s.progress = &progress;
      s.threads = threads;
      Timer scanTimer;
      const std::vector<Found> found = s.Scan();
      scanTimer.Stop(threads == 1 ? oneSeconds : seconds, threads == 1 ? oneCPU : cpu);
      (threads == 1 ? oneRecords : records) = found.size();
    }
  }

  std::printf(
      "{\"records\":%zu,\"entries\":%lld,\"seconds\":%.3f,\"floor_seconds\":%.3f,"
      "\"ratio\":%.2f,\"cpu_seconds\":%.3f,\"floor_cpu_seconds\":%.3f,\"threads\":%u,"
      "\"one_thread_records\":%zu,\"one_thread_seconds\":%.3f,\"one_thread_ratio\":%.2f,"
      "\"one_thread_cpu_seconds\":%.3f,\"peak_rss\":%lld}\n",
      records, static_cast<long long>(entries), seconds, floorSeconds,
      floorSeconds > 0 ? seconds / floorSeconds : 0.0, cpu, floorCPU,
      std::min(4u, std::max(1u, std::thread::hardware_concurrency())), oneRecords, oneSeconds,
      floorSeconds > 0 ? oneSeconds / floorSeconds : 0.0, oneCPU, PeakRSSBytes());
  return 0;
}

BREVANTO_BENCH_COMMAND("scan", "HOME", runScan);

}  // namespace
}  // namespace brevanto::bench
