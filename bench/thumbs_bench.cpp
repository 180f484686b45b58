// brevanto-bench thumbs DIR: first thumbnail renders of the images under DIR, one at a time and
// with four callers at once, with the peak resident memory of the process.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/random.h"
#include "bench/bench.h"
#include "previews/thumbnails.h"

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Collects what the benchmark can render. An error from the directory walk ends it and keeps the
// items found so far, so a folder that cannot be opened gives an empty list; a file whose type
// cannot be read is merely skipped.
std::vector<Item> imagesUnder(const fs::path& dir) {
  std::vector<Item> items;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    Item item;
    // The list grows only when an item is accepted, so ids run from 1 without gaps, in walk order.
    item.id = static_cast<int64_t>(items.size()) + 1;
    item.path = it->path().string();
    item.kind = Kind::Photo;
    item.ext = it->path().extension().string();
    // The path library returns the extension with its dot; ".JPG" becomes "jpg" after this and the
    // lowercasing.
    if (!item.ext.empty()) item.ext.erase(0, 1);
    std::transform(item.ext.begin(), item.ext.end(), item.ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    item.size = static_cast<int64_t>(it->file_size(fileEc));
    item.status = Status::Pending;
    if (HasThumbnail(item)) items.push_back(std::move(item));
  }
  // Directory order is unspecified, so sorting by path lets repeated runs render the same
  // sequence. Ids keep their walk order.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.path < b.path; });
  return items;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int runThumbs(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: brevanto-bench thumbs DIR\n");
    return 2;
  }
  const std::vector<Item> items = imagesUnder(args[0]);
  if (items.empty()) {
    std::fprintf(stderr, "thumbs: no images under %s\n", args[0].c_str());
    return 1;
  }
  // The random name keeps runs apart, and each pass gets its own subfolder, so the parallel pass
  // cannot find what the serial pass left behind.
  const fs::path scratch = fs::temp_directory_path() / ("brevanto-bench-" + RandomToken(6));

  // One at a time: the latency of a first render as the phone sees it.
  std::vector<double> ms;
  int failed = 0;
  const auto serialStart = Clock::now();
  {
    Thumbs thumbs(scratch / "serial");
    for (const Item& item : items) {
      const auto start = Clock::now();
      if (thumbs.Get(item)) {
        // Only successful renders enter the latency figures, while the time of failed ones still
        // counts in serialMs.
        ms.push_back(msSince(start));
      } else {
        ++failed;
      }
    }
  }
  const double serialMs = msSince(serialStart);
  // A process-wide peak never falls, so it has to be read before the parallel pass adds its own
  // load.
  const long long serialRSS = PeakRSSBytes();

  // Four callers at once, as prefetch and requests do; the cache's slots bound the real overlap.
  int peak = 0;
  const auto parallelStart = Clock::now();
  {
    Thumbs thumbs(scratch / "parallel");
    std::atomic<size_t> next{0};
    {
      // Leaving this block joins the threads, so they are finished before the peak is read and
      // before next and thumbs, which they use by reference, are destroyed.
      std::vector<std::jthread> callers;
      for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
          // The atomic increment hands each index to exactly one caller. With 10 images, indexes 0
          // to 9 are rendered and the callers stop on 10 to 13.
          for (size_t k = next++; k < items.size(); k = next++) (void)thumbs.Get(items[k]);
        });
      }
    }
    peak = thumbs.Peak();
  }
  const double parallelMs = msSince(parallelStart);

  std::error_code ec;
  fs::remove_all(scratch, ec);

  std::sort(ms.begin(), ms.end());
  // Needs ms sorted. The index is truncated, so with 4 renders pct(0.5) takes index 2, the third
  // smallest; the clamp keeps p = 1 inside the list.
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  double sum = 0;
  for (double m : ms) sum += m;
  fmt::print(
      "{{\"images\":{},\"failed\":{},\"ms_mean\":{:.1f},\"ms_p50\":{:.1f},\"ms_max\":{:.1f},"
      "\"renders_per_s\":{:.2f},\"renders_per_s_4_callers\":{:.2f},\"concurrent_renders\":{},"
      "\"peak_rss_serial_mb\":{:.1f},\"peak_rss_mb\":{:.1f}}}\n",
      items.size(), failed, ms.empty() ? 0.0 : sum / ms.size(), pct(0.5),
      ms.empty() ? 0.0 : ms.back(), items.size() * 1000.0 / serialMs,
      items.size() * 1000.0 / parallelMs, peak, serialRSS / 1048576.0, PeakRSSBytes() / 1048576.0);
  // A partial failure shows only in the "failed" count; the exit code is 1 when not one image
  // rendered.
  return failed == static_cast<int>(items.size()) ? 1 : 0;
}

BREVANTO_BENCH_COMMAND("thumbs", "DIR  first thumbnail renders of the images under DIR", runThumbs);

}  // namespace
}  // namespace brevanto::bench
