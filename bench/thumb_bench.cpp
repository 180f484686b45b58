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
// workers, not by this process. Where the system cannot reset a process's high-water mark
// (Windows), that peak is the process's own over the whole run instead. Where vipsthumbnail is not
// on the search path (as on a Windows PC), its side is left out and its figures are null.
//
// brevanto-bench mkjpeg OUT W H: writes a W x H test JPEG (quality 90) drawn here and encoded by
// the system's image codec: smooth colour gradients, waves and a little noise, so that it
// compresses about as a photograph does. The same W and H draw the same pixels on every system.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/semaphore.h"
#include "bench/bench.h"
#include "platform/path_utf8.h"
#include "previews/codec.h"
#include "previews/render.h"
#include "previews/thumbnails.h"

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
    item.path = platform::PathToUTF8(it->path());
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

double processCpuMs() { return ProcessCPUSeconds() * 1000; }

// Runs vipsthumbnail with the arguments; the wall time in ms, or a negative number when it
// failed. cpu gets the child's CPU time in ms; peak takes the larger of itself and the child's
// peak resident memory in bytes.
double vipsthumbnail(std::vector<std::string> argv, double& cpu, long long& peak) {
  argv.insert(argv.begin(), "vipsthumbnail");
  const ChildRun run = RunQuiet(argv);
  if (!run.ok) return -1;
  peak = std::max(peak, run.peakRSS);
  cpu = run.cpuMs;
  return run.ms;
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
  const std::vector<Item> items = jpegsUnder(platform::PathFromUTF8(dir));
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
  const long long rssAtStart = CurrentRSSBytes();
  long long vipsPeak = 0;
  double firstCpu = 0;
  const bool haveVips =
      vipsthumbnail({largest.path, "-s", "1200x1200", "-o",
                     platform::PathToUTF8(scratch / "vips" / "largest.jpg") + "[Q=80]"},
                    firstCpu, vipsPeak) >= 0;

  // Starting the vipsthumbnail process alone (libvips and its modules loaded, nothing read), as
  // a floor that every one of its renders pays.
  std::vector<double> startup, startupCpu;
  long long startupPeak = 0;
  for (int i = 0; haveVips && i < 3; ++i) {
    double cpu = 0;
    const double ms = vipsthumbnail({"--vips-version"}, cpu, startupPeak);
    if (ms >= 0) {
      startup.push_back(ms);
      startupCpu.push_back(cpu);
    }
  }

  std::vector<double> ours, theirs, oursCpu, theirsCpu, inProcess;
  int failed = 0, vipsFailed = 0;
  long long ignoredPeak = 0;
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
        if (!haveVips) return;
        const fs::path out = scratch / "vips" / fmt::format("{}-{}.jpg", round, i);
        double cpu = 0;
        const double ms = vipsthumbnail(
            {items[i].path, "-s", "1200x1200", "-o", platform::PathToUTF8(out) + "[Q=80]"}, cpu,
            ignoredPeak);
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
        if (renderGo(platform::PathFromUTF8(items[i].path), items[i].ext, out)) {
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
  const long long before = CurrentRSSBytes();
  const bool reset = ResetHighWaterRSS();
  int concurrentOK = 0;
  double concurrentMs = 0;
  {
    std::vector<std::unique_ptr<Thumbs>> caches;
    for (int k = 0; k < 4; ++k) {
      caches.push_back(std::make_unique<Thumbs>(scratch / ("four-" + std::to_string(k))));
    }
    Latch go(5);
    std::atomic<int> ok{0};
    Clock::time_point start;
    {
      std::vector<std::jthread> renders;
      for (int k = 0; k < 4; ++k) {
        renders.emplace_back([&, k] {
          go.ArriveAndWait();
          if (caches[static_cast<size_t>(k)]->Get(largest)) ++ok;
        });
      }
      start = Clock::now();
      go.ArriveAndWait();
    }
    concurrentMs = msSince(start);
    concurrentOK = ok.load();
  }
  const long long fourPeak = reset ? HighWaterRSSBytes() : PeakRSSBytes();

  const Stats o = stats(ours);
  const Stats here = stats(inProcess);
  const Stats t = stats(theirs);
  const Stats oc = stats(oursCpu);
  const Stats tc = stats(theirsCpu);
  const Stats st = stats(startup);
  const Stats stc = stats(startupCpu);
  // vipsthumbnail's figures, or null where it did not run.
  auto theirsFig = [&](double v, int decimals) {
    return haveVips ? fmt::format("{:.{}f}", v, decimals) : std::string("null");
  };
  fmt::print(
      "{{\"bench\":\"thumb\",\"images\":{},\"rounds\":{},\"failed\":{},\"vips_failed\":{},"
      "\"ms_mean\":{:.1f},\"ms_median\":{:.1f},\"ms_max\":{:.1f},"
      "\"in_process_ms_mean\":{:.1f},\"in_process_ms_median\":{:.1f},"
      "\"worker_over_in_process_median\":{:.2f},"
      "\"vipsthumbnail_ms_mean\":{},\"vipsthumbnail_ms_median\":{},"
      "\"vipsthumbnail_ms_max\":{},\"ratio_mean\":{},\"cpu_ms_median\":{:.1f},"
      "\"vipsthumbnail_cpu_ms_median\":{},\"vipsthumbnail_startup_ms_median\":{},"
      "\"vipsthumbnail_startup_cpu_ms_median\":{},\"vipsthumbnail_peak_rss_mb\":{},"
      "\"rss_at_start_mb\":{:.1f},"
      "\"peak_rss_serial_mb\":{:.1f},\"four_at_once_image_bytes\":{},\"four_at_once_ok\":{},"
      "\"four_at_once_ms\":{:.0f},\"rss_before_four_mb\":{:.1f},"
      "\"peak_rss_four_at_once_mb\":{:.1f},\"peak_under_300mb\":{}}}\n",
      items.size(), rounds, failed, vipsFailed, o.mean, o.median, o.max, here.mean, here.median,
      here.median > 0 ? o.median / here.median : 0.0, theirsFig(t.mean, 1), theirsFig(t.median, 1),
      theirsFig(t.max, 1), theirsFig(t.mean > 0 ? o.mean / t.mean : 0.0, 2), oc.median,
      theirsFig(tc.median, 1), theirsFig(st.median, 1), theirsFig(stc.median, 1),
      theirsFig(static_cast<double>(vipsPeak) / 1048576.0, 1), rssAtStart / 1048576.0,
      serialPeak / 1048576.0, largest.size, concurrentOK, concurrentMs, before / 1048576.0,
      fourPeak / 1048576.0, fourPeak < 300LL * 1048576 ? "true" : "false");
  return failed > 0 || concurrentOK != 4 ? 1 : 0;
}

// --- mkjpeg -------------------------------------------------------------------------------------

// One band's value, clamped to a byte.
char byteOf(double v) { return static_cast<char>(std::clamp(std::lround(v), 0L, 255L)); }

int runMkjpeg(const std::vector<std::string>& args) {
  const int w = args.size() == 3 ? std::atoi(args[1].c_str()) : 0;
  const int h = args.size() == 3 ? std::atoi(args[2].c_str()) : 0;
  if (w <= 0 || h <= 0 || w > 20000 || h > 20000) {
    std::fprintf(stderr, "usage: brevanto-bench mkjpeg OUT W H\n");
    return 2;
  }
  const fs::path outPath = platform::PathFromUTF8(args[0]);
  std::error_code ec;
  if (const fs::path parent = outPath.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
  }
  // Red and green: a ramp across and down the picture. Blue: two waves of different frequencies
  // (cycles per picture) across it. Then a little noise on all three.
  Pixels px;
  px.w = w;
  px.h = h;
  px.bands = 3;
  px.data.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  constexpr double kTau = 2 * std::numbers::pi;
  std::mt19937_64 rng(90);
  std::normal_distribution<double> noise(0.0, 4.0);
  size_t at = 0;
  for (int y = 0; y < h; ++y) {
    const double fy = static_cast<double>(y) / h;
    for (int x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w;
      const double red = 200.0 * fx + 30.0;
      const double green = 180.0 * fy + 40.0;
      const double blue = 60.0 * std::cos(kTau * (3.0 * fx + 2.0 * fy)) + 120.0 +
                          25.0 * std::cos(kTau * (11.0 * fx + 7.0 * fy));
      px.data[at++] = byteOf(red + noise(rng));
      px.data[at++] = byteOf(green + noise(rng));
      px.data[at++] = byteOf(blue + noise(rng));
    }
  }
  const Result<std::string> jpeg = EncodeJPEG(px, 90);
  if (!jpeg) {
    std::fprintf(stderr, "mkjpeg: %s\n", jpeg.error().text.c_str());
    return 1;
  }
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out.write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
  if (!out.flush()) {
    std::fprintf(stderr, "mkjpeg: cannot write %s\n", args[0].c_str());
    return 1;
  }
  fmt::print("{{\"bench\":\"mkjpeg\",\"file\":{},\"width\":{},\"height\":{},\"bytes\":{}}}\n",
             nlohmann::json(args[0]).dump(), w, h, jpeg->size());
  return 0;
}

BREVANTO_BENCH_COMMAND("thumb", "DIR [--rounds R]  first renders of the JPEGs under DIR", runThumb);
BREVANTO_BENCH_COMMAND("mkjpeg", "OUT W H  a test JPEG (photograph-like pixels, quality 90)",
                       runMkjpeg);

}  // namespace
}  // namespace brevanto::bench
