// brevanto-bench thumb DIR [--rounds R]: first thumbnail renders of the JPEGs under DIR through
// Thumbs, which renders in its worker processes (this program started again), against the same
// render in this process (renderGo, no worker) and against vipsthumbnail (a process per file,
// "-s 1200x1200 -o OUT.jpg[Q=80]") on the same files in the same run. Each round renders every
// file once each way into fresh cache folders (so each round's first render through Thumbs also
// starts its worker), the three taking turns at going first; the mean and median milliseconds per
// image over all renders are reported for each, with vipsthumbnail's largest peak resident memory
// (a process of its own). CPU times (this process's, the child's) are reported as well: on a busy
// machine they show the work itself; this process's leaves out its render workers. Starting
// vipsthumbnail without an image is timed too, since every call pays it. Then four renders of the
// largest JPEG start at the same moment, each through a cache of its own (one cache never runs more
// than max(2, processors / 2) renders at once), and the peak resident memory of this process during
// them is reported (its high-water mark is reset first); the decoded pixels are held by the
// workers, not by this process.
//
// brevanto-bench mkjpeg OUT W H: writes a W x H test JPEG (quality 90) drawn by libvips: smooth
// colour gradients, waves and a little noise, so that it compresses about as a photograph does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "bench/bench.h"
#include "previews/render.h"
#include "previews/thumbnails.h"

extern char** environ;

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<Item> jpegsUnder(const fs::path& dir) {
  std::vector<Item> items;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".jpg" && ext != ".jpeg") continue;
    Item item;
    item.path = it->path().string();
    item.kind = Kind::Photo;
    item.ext = ext.substr(1);
    item.size = static_cast<int64_t>(it->file_size(fileEc));
    item.mtime = 1;
    item.status = Status::Pending;
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.path < b.path; });
  for (size_t i = 0; i < items.size(); ++i) items[i].id = static_cast<int64_t>(i) + 1;
  return items;
}

double cpuMs(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}
double processCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpuMs(ru);
}

// Runs vipsthumbnail with the arguments; the wall time in ms, or a negative number when it
// failed. cpu gets the child's CPU time in ms; peakKB takes the larger of itself and the child's
// peak resident memory.
double vipsthumbnail(std::vector<std::string> argv, double& cpu, long& peakKB) {
  argv.insert(argv.begin(), "vipsthumbnail");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, "vipsthumbnail", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return -1;
  const double ms = msSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  peakKB = std::max(peakKB, ru.ru_maxrss);
  cpu = cpuMs(ru);
  return ms;
}

// The resident-memory high-water mark of this process (VmHWM) in bytes, and resetting it.
long long highWaterBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}
long long residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}
bool resetHighWater() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

struct Stats {
  double mean = 0, median = 0, max = 0;
};
Stats stats(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  s.mean = sum / static_cast<double>(ms.size());
  s.median = ms[ms.size() / 2];
  s.max = ms.back();
  return s;
}

int runThumb(const std::vector<std::string>& args) {
  int rounds = 3;
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::atoi(args[++i].c_str());
    } else if (dir.empty()) {
      dir = args[i];
    } else {
      rounds = 0;
    }
  }
  if (dir.empty() || rounds < 1 || rounds > 50) {
    std::fprintf(stderr, "usage: brevanto-bench thumb DIR [--rounds R]\n");
    return 2;
  }
  const std::vector<Item> items = jpegsUnder(dir);
  if (items.empty()) {
    std::fprintf(stderr, "thumb: no JPEGs under %s\n", dir.c_str());
    return 1;
  }
  const fs::path scratch = fs::temp_directory_path() / ("brevanto-bench-" + RandomToken(6));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{scratch};
  std::error_code ec;
  fs::create_directories(scratch / "vips", ec);

  // A child's peak resident memory starts from its parent's (the kernel carries the parent's
  // high-water mark over the exec), so vipsthumbnail's own is taken first, from one render of the
  // largest image while this process is still small.
  const Item largest = *std::max_element(
      items.begin(), items.end(), [](const Item& a, const Item& b) { return a.size < b.size; });
  const long long rssAtStart = residentBytes();
  long vipsPeakKB = 0;
  {
    double cpu = 0;
    (void)vipsthumbnail({largest.path, "-s", "1200x1200", "-o",
                         (scratch / "vips" / "largest.jpg").string() + "[Q=80]"},
                        cpu, vipsPeakKB);
  }

  // Starting the vipsthumbnail process alone (libvips and its modules loaded, nothing read), as
  // a floor that every one of its renders pays.
  std::vector<double> startup, startupCpu;
  long startupPeakKB = 0;
  for (int i = 0; i < 3; ++i) {
    double cpu = 0;
    const double ms = vipsthumbnail({"--vips-version"}, cpu, startupPeakKB);
    if (ms >= 0) {
      startup.push_back(ms);
      startupCpu.push_back(cpu);
    }
  }

  std::vector<double> ours, theirs, oursCpu, theirsCpu, inProcess;
  int failed = 0, vipsFailed = 0;
  long ignoredKB = 0;
  for (int round = 0; round < rounds; ++round) {
    Thumbs thumbs(scratch / ("round-" + std::to_string(round)));
    for (size_t i = 0; i < items.size(); ++i) {
      auto renderOurs = [&] {
        const auto start = Clock::now();
        const double cpu = processCpuMs();
        if (thumbs.Get(items[i])) {
          ours.push_back(msSince(start));
          oursCpu.push_back(processCpuMs() - cpu);
        } else {
          ++failed;
        }
      };
      auto renderTheirs = [&] {
        const fs::path out = scratch / "vips" / fmt::format("{}-{}.jpg", round, i);
        double cpu = 0;
        const double ms = vipsthumbnail(
            {items[i].path, "-s", "1200x1200", "-o", out.string() + "[Q=80]"}, cpu, ignoredKB);
        if (ms >= 0) {
          theirs.push_back(ms);
          theirsCpu.push_back(cpu);
        } else {
          ++vipsFailed;
        }
      };
      auto renderHere = [&] {
        const fs::path out = scratch / "vips" / fmt::format("here-{}-{}.jpg", round, i);
        const auto start = Clock::now();
        if (renderGo(items[i].path, items[i].ext, out)) {
          inProcess.push_back(msSince(start));
        } else {
          ++failed;
        }
      };
      switch ((round + i) % 3) {
        case 0:
          renderOurs();
          renderHere();
          renderTheirs();
          break;
        case 1:
          renderHere();
          renderTheirs();
          renderOurs();
          break;
        default:
          renderTheirs();
          renderOurs();
          renderHere();
          break;
      }
    }
  }
  const long long serialPeak = PeakRSSBytes();

  // Four renders of the largest image at the same moment, each in a cache of its own.
  const long long before = residentBytes();
  const bool reset = resetHighWater();
  int concurrentOK = 0;
  double concurrentMs = 0;
  {
    std::vector<std::unique_ptr<Thumbs>> caches;
    for (int k = 0; k < 4; ++k) {
      caches.push_back(std::make_unique<Thumbs>(scratch / ("four-" + std::to_string(k))));
    }
    std::latch go(5);
    std::atomic<int> ok{0};
    Clock::time_point start;
    {
      std::vector<std::jthread> renders;
      for (int k = 0; k < 4; ++k) {
        renders.emplace_back([&, k] {
          go.arrive_and_wait();
          if (caches[static_cast<size_t>(k)]->Get(largest)) ++ok;
        });
      }
      start = Clock::now();
      go.arrive_and_wait();
    }
    concurrentMs = msSince(start);
    concurrentOK = ok.load();
  }
  const long long fourPeak = reset ? highWaterBytes() : PeakRSSBytes();

  const Stats o = stats(ours);
  const Stats here = stats(inProcess);
  const Stats t = stats(theirs);
  const Stats oc = stats(oursCpu);
  const Stats tc = stats(theirsCpu);
  const Stats st = stats(startup);
  const Stats stc = stats(startupCpu);
  fmt::print(
      "{{\"bench\":\"thumb\",\"images\":{},\"rounds\":{},\"failed\":{},\"vips_failed\":{},"
      "\"ms_mean\":{:.1f},\"ms_median\":{:.1f},\"ms_max\":{:.1f},"
      "\"in_process_ms_mean\":{:.1f},\"in_process_ms_median\":{:.1f},"
      "\"worker_over_in_process_median\":{:.2f},"
      "\"vipsthumbnail_ms_mean\":{:.1f},\"vipsthumbnail_ms_median\":{:.1f},"
      "\"vipsthumbnail_ms_max\":{:.1f},\"ratio_mean\":{:.2f},\"cpu_ms_median\":{:.1f},"
      "\"vipsthumbnail_cpu_ms_median\":{:.1f},\"vipsthumbnail_startup_ms_median\":{:.1f},"
      "\"vipsthumbnail_startup_cpu_ms_median\":{:.1f},\"vipsthumbnail_peak_rss_mb\":{:.1f},"
      "\"rss_at_start_mb\":{:.1f},"
      "\"peak_rss_serial_mb\":{:.1f},\"four_at_once_image_bytes\":{},\"four_at_once_ok\":{},"
      "\"four_at_once_ms\":{:.0f},\"rss_before_four_mb\":{:.1f},"
      "\"peak_rss_four_at_once_mb\":{:.1f},\"peak_under_300mb\":{}}}\n",
      items.size(), rounds, failed, vipsFailed, o.mean, o.median, o.max, here.mean, here.median,
      here.median > 0 ? o.median / here.median : 0.0, t.mean, t.median, t.max,
      t.mean > 0 ? o.mean / t.mean : 0.0, oc.median, tc.median, st.median, stc.median,
      vipsPeakKB / 1024.0, rssAtStart / 1048576.0, serialPeak / 1048576.0, largest.size,
      concurrentOK, concurrentMs, before / 1048576.0, fourPeak / 1048576.0,
      fourPeak < 300LL * 1048576 ? "true" : "false");
  return failed > 0 || concurrentOK != 4 ? 1 : 0;
}

// --- mkjpeg -------------------------------------------------------------------------------------

// Unrefs a libvips object when it goes out of scope.
struct Unref {
  VipsImage* img = nullptr;
  ~Unref() {
    if (img != nullptr) g_object_unref(img);
  }
  VipsImage** Out() { return &img; }
};

int runMkjpeg(const std::vector<std::string>& args) {
  const int w = args.size() == 3 ? std::atoi(args[1].c_str()) : 0;
  const int h = args.size() == 3 ? std::atoi(args[2].c_str()) : 0;
  if (w <= 0 || h <= 0 || w > 20000 || h > 20000) {
    std::fprintf(stderr, "usage: brevanto-bench mkjpeg OUT W H\n");
    return 2;
  }
  std::error_code ec;
  if (const fs::path parent = fs::path(args[0]).parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
  }
  if (VIPS_INIT("brevanto-bench") != 0) {
    std::fprintf(stderr, "mkjpeg: libvips: %s\n", vips_error_buffer());
    return 1;
  }
  // Each band: a ramp across the picture plus waves of its own; then a little noise on all three.
  Unref xy, x, y, r, g, waves, wavesB, b0, b, rgb, noise, noisy, out;
  bool ok = vips_xyz(xy.Out(), w, h, nullptr) == 0 &&
            vips_extract_band(xy.img, x.Out(), 0, nullptr) == 0 &&
            vips_extract_band(xy.img, y.Out(), 1, nullptr) == 0 &&
            vips_linear1(x.img, r.Out(), 200.0 / w, 30.0, nullptr) == 0 &&
            vips_linear1(y.img, g.Out(), 180.0 / h, 40.0, nullptr) == 0 &&
            vips_sines(waves.Out(), w, h, "hfreq", 3.0, "vfreq", 2.0, nullptr) == 0 &&
            vips_linear1(waves.img, wavesB.Out(), 60.0, 120.0, nullptr) == 0 &&
            vips_sines(b0.Out(), w, h, "hfreq", 11.0, "vfreq", 7.0, nullptr) == 0 &&
            vips_linear1(b0.img, b.Out(), 25.0, 0.0, nullptr) == 0;
  Unref sum;
  ok = ok && vips_add(wavesB.img, b.img, sum.Out(), nullptr) == 0;
  VipsImage* bands[3] = {r.img, g.img, sum.img};
  ok = ok && vips_bandjoin(bands, rgb.Out(), 3, nullptr) == 0 &&
       vips_gaussnoise(noise.Out(), w, h, "sigma", 4.0, "mean", 0.0, nullptr) == 0 &&
       vips_add(rgb.img, noise.img, noisy.Out(), nullptr) == 0 &&
       vips_cast_uchar(noisy.img, out.Out(), nullptr) == 0;
  Unref srgb;
  ok = ok &&
       vips_copy(out.img, srgb.Out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
       vips_jpegsave(srgb.img, args[0].c_str(), "Q", 90, nullptr) == 0;
  if (!ok) {
    std::fprintf(stderr, "mkjpeg: libvips: %s\n", vips_error_buffer());
    return 1;
  }
  fmt::print("{{\"bench\":\"mkjpeg\",\"file\":\"{}\",\"width\":{},\"height\":{},\"bytes\":{}}}\n",
             args[0], w, h, fs::file_size(args[0], ec));
  return 0;
}

BREVANTO_BENCH_COMMAND("thumb", "DIR [--rounds R]  first renders of the JPEGs under DIR", runThumb);
BREVANTO_BENCH_COMMAND("mkjpeg", "OUT W H  a test JPEG drawn by libvips", runMkjpeg);

}  // namespace
}  // namespace brevanto::bench
