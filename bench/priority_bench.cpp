// brevanto-bench priority HOME: what a rescan costs the person's own work. Every thread of this
// process is pinned to one CPU, so that a rescan (at the idle priority it always runs at) and a
// CPU-bound job at normal priority really compete for it. The job is calibrated to take as long
// alone as a rescan takes alone; then each round times the job alone and the job beside a rescan
// started at the same moment; the median of the rounds' ratios gives the job's slowdown. For
// comparison the same job is timed beside the scanner's walk alone (with the stored project
// measurements, as in a rescan) run at normal priority, which is what the job would suffer without
// the lowering. HOME is scanned once first into a temporary data folder (the baseline scan, timed
// too); the rescans then find the same files, as the hourly one mostly does.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "agent/agent.h"
#include "bench/bench.h"
#include "config/config.h"
#include "discovery/scanner.h"

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int kRounds = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double since(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The competing job: pure computation, no memory traffic to speak of and no system calls.
uint64_t spin(uint64_t steps) {
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint64_t i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

double timeJob(uint64_t steps) {
  const auto start = std::chrono::steady_clock::now();
  volatile uint64_t sink = spin(steps);
  (void)sink;
  return since(start);
}

// Runs work in a thread of its own while the job runs in this one, both started together; returns
// the job's time and stores the work's.
template <class Work>
double jobBeside(uint64_t steps, Work work, double& workSeconds) {
  std::thread other([&] {
    const auto start = std::chrono::steady_clock::now();
    work();
    workSeconds = since(start);
  });
  const double job = timeJob(steps);
  other.join();
  return job;
}

int runPriority(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: brevanto-bench priority HOME\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);  // the scan lines would mix with the figures
  const fs::path home = args[0];
  const std::vector<std::string> roots = DefaultSettings(home).roots;
  if (roots.empty()) {
    std::fprintf(stderr, "priority: no default roots under %s\n", home.c_str());
    return 1;
  }

  // Pinned before any other thread starts: threads inherit the mask of the thread that makes
  // them. The last CPU this process may use is taken.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("priority: sched_getaffinity");
    return 1;
  }
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpu = i;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0) {
    std::perror("priority: sched_setaffinity");
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "brevanto-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "priority: cannot make a temporary folder\n");
    return 1;
  }
  const fs::path data = tmpl;
  int status = 0;
  {
    auto cfg = LoadConfig(data, home);
    Result<std::unique_ptr<Agent>> agent =
        cfg ? Agent::New(*cfg, "bench")
            : Result<std::unique_ptr<Agent>>(tl::unexpected(cfg.error()));
    if (!agent) {
      std::fprintf(stderr, "priority: %s\n", agent.error().text.c_str());
      status = 1;
    } else {
      Agent& a = **agent;
      auto start = std::chrono::steady_clock::now();
      a.Scan();
      const double firstScan = since(start);

      std::vector<double> scanAlone;
      for (int i = 0; i < 3; ++i) {
        start = std::chrono::steady_clock::now();
        a.Scan();
        scanAlone.push_back(since(start));
      }
      const double scanSeconds = median(scanAlone);

      // Calibration: the job's speed, then its length set to the rescan's time.
      const uint64_t probe = 50'000'000;
      const double probeSeconds = std::max(timeJob(probe), 1e-6);
      const auto steps = static_cast<uint64_t>(static_cast<double>(probe) *
                                               std::max(scanSeconds, 0.05) / probeSeconds);

      Scanner walk;
      walk.roots = roots;
      walk.bin = (home / "Brevanto Bin").string();
      walk.known = a.Db().Projects().value();  // as a rescan has them: no project is measured again

      std::vector<double> walkAlone;
      for (int i = 0; i < 3; ++i) {
        start = std::chrono::steady_clock::now();
        (void)walk.Scan();
        walkAlone.push_back(since(start));
      }

      // Alone and beside take turns, so that load from other programs on the CPU hits both alike.
      std::vector<double> alone, beside, scanBeside, besideWalk, walkBeside;
      for (int i = 0; i < kRounds; ++i) {
        alone.push_back(timeJob(steps));
        double s = 0;
        beside.push_back(jobBeside(
            steps, [&] { a.Scan(); }, s));
        scanBeside.push_back(s);
        besideWalk.push_back(jobBeside(
            steps, [&] { (void)walk.Scan(); }, s));
        walkBeside.push_back(s);
      }
      // Each round's ratio against the job alone in the same round: load from elsewhere that
      // comes and goes over the run cancels out.
      std::vector<double> ratio, ratioWalk;
      for (int i = 0; i < kRounds; ++i) {
        ratio.push_back(beside[i] / alone[i]);
        ratioWalk.push_back(besideWalk[i] / alone[i]);
      }
      const double jobAlone = median(alone);
      std::printf(
          "{\"cpu\":%d,\"pinned\":\"every thread of the process on this one CPU\","
          "\"first_scan_seconds\":%.3f,\"scan_seconds\":%.3f,\"job_seconds\":%.3f,"
          "\"job_beside_scan_seconds\":%.3f,\"job_slowdown_percent\":%.1f,"
          "\"scan_beside_job_seconds\":%.3f,\"job_beside_normal_walk_seconds\":%.3f,"
          "\"job_slowdown_normal_walk_percent\":%.1f,\"normal_walk_seconds\":%.3f,"
          "\"normal_walk_beside_job_seconds\":%.3f,"
          "\"rounds\":%d}\n",
          cpu, firstScan, scanSeconds, jobAlone, median(beside), 100.0 * (median(ratio) - 1.0),
          median(scanBeside), median(besideWalk), 100.0 * (median(ratioWalk) - 1.0),
          median(walkAlone), median(walkBeside), kRounds);
      (void)a.Close();
    }
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  return status;
}

BREVANTO_BENCH_COMMAND("priority", "HOME", runPriority);

}  // namespace
}  // namespace brevanto::bench
