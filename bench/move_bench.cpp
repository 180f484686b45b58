// brevanto-bench move SIZE: a move of one file of SIZE bytes across volumes by the Mover (from the
// temp folder into a Bin in /dev/shm), against "cp" followed by "rm" of the same file in the same
// run. SIZE is a byte count with an optional K, M or G suffix (powers of 1024). Each side runs
// three times, alternating which goes first, from a freshly written and synced source; the
// medians are reported.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench.h"
#include "files/mover.h"
#include "platform/files.h"

// POSIX leaves this declaration to the program; run() passes it on so that the child gets this
// process's environment.
extern char** environ;

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;

// An odd count, so the median is a time that was really measured.
constexpr int kRounds = 3;

// Reads the digits, then takes whatever follows them as the suffix: "64M" gives 64 shifted left by
// 20, which is 67108864. Text without a leading number, or with one too large for stoull, throws
// and is refused. out is written only on success.
bool parseSize(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  size_t used = 0;
  uint64_t n = 0;
  try {
    n = std::stoull(text, &used);
  } catch (...) {
    return false;
  }
  const std::string suffix = text.substr(used);
  if (suffix == "K" || suffix == "k") {
    n <<= 10;
  } else if (suffix == "M" || suffix == "m") {
    n <<= 20;
  } else if (suffix == "G" || suffix == "g") {
    n <<= 30;
  } else if (!suffix.empty()) {
    return false;
  }
  out = n;
  return true;
}

// mkdtemp replaces the X's in the string itself, hence the writable copy. An empty path means
// failure.
fs::path makeTempDir(const fs::path& in) {
  std::string tmpl = (in / "brevanto-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Writes SIZE bytes of random data and syncs them, so both sides start from a cached, clean file.
bool writeSource(const fs::path& path, uint64_t size, const std::string& block) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The last piece may be shorter than the block: 20 MiB goes out as 8, 8 and 4. Size 0 skips the
  // loop and leaves an empty file.
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    left -= n;
  }
  const bool ok = ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when the sync
  // failed.
  return ::close(fd) == 0 && ok;
}

// Runs a program found through PATH and waits for it; true only for a normal exit with status 0.
// args points into the strings of argv, which is this function's own copy and outlives the spawn.
bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sorts its own copy, so the caller's order stays. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int moveBench(const std::vector<std::string>& args) {
  uint64_t size = 0;
  if (args.size() != 1 || !parseSize(args[0], size)) {
    std::fprintf(stderr, "usage: brevanto-bench move SIZE (bytes, or with K, M or G)\n");
    return 2;
  }
  const fs::path srcRoot = fs::temp_directory_path();
  const fs::path dstRoot = "/dev/shm";
  auto srcInfo = platform::Stat(srcRoot);
  auto dstInfo = platform::Stat(dstRoot);
  if (!srcInfo || !dstInfo || srcInfo->device == dstInfo->device) {
    std::fprintf(stderr, "move: %s and %s must exist on different volumes\n", srcRoot.c_str(),
                 dstRoot.c_str());
    return 1;
  }
  const fs::path home = makeTempDir(srcRoot);
  const fs::path other = makeTempDir(dstRoot);
  if (home.empty() || other.empty()) {
    std::fprintf(stderr, "move: cannot make the temporary folders\n");
    return 1;
  }
  std::string block(8 << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    const uint64_t r = rng();
    std::memcpy(block.data() + i, &r, 8);
  }

  Mover mover(home, other / "Brevanto Bin");
  const fs::path source = home / "big.bin";
  std::vector<double> moverTimes;
  std::vector<double> cpRmTimes;
  bool ok = true;
  auto timeMover = [&] {
    if (!writeSource(source, size, block)) return false;
    const auto t0 = std::chrono::steady_clock::now();
    auto moved = mover.ToBin(source);
    const auto t1 = std::chrono::steady_clock::now();
    if (!moved) {
      std::fprintf(stderr, "move: %s\n", moved.error().text.c_str());
      return false;
    }
    moverTimes.push_back(seconds(t1 - t0));
    std::error_code ec;
    fs::remove(moved->path, ec);
    return true;
  };
  auto timeCpRm = [&] {
    if (!writeSource(source, size, block)) return false;
    const fs::path copy = other / "cp.bin";
    const auto t0 = std::chrono::steady_clock::now();
    const bool done = run({"cp", source.string(), copy.string()}) && run({"rm", source.string()});
    const auto t1 = std::chrono::steady_clock::now();
    if (!done) {
      std::fprintf(stderr, "move: cp or rm failed\n");
      return false;
    }
    cpRmTimes.push_back(seconds(t1 - t0));
    std::error_code ec;
    fs::remove(copy, ec);
    return true;
  };
  for (int round = 0; round < kRounds && ok; ++round) {
    ok = round % 2 == 0 ? timeMover() && timeCpRm() : timeCpRm() && timeMover();
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::remove_all(other, ec);
  if (!ok) return 1;

  const double m = median(moverTimes);
  const double c = median(cpRmTimes);
  fmt::print(
      "{{\"bench\":\"move\",\"bytes\":{},\"from\":\"{}\",\"to\":\"{}\",\"rounds\":{},"
      "\"mover_seconds\":{:.4f},\"cp_rm_seconds\":{:.4f},\"ratio\":{:.3f},"
      "\"mover_mib_per_s\":{:.1f},\"peak_rss_bytes\":{}}}\n",
      size, srcRoot.string(), dstRoot.string(), kRounds, m, c, c > 0 ? m / c : 0.0,
      m > 0 ? static_cast<double>(size) / (1 << 20) / m : 0.0, PeakRSSBytes());
  return 0;
}

}  // namespace

BREVANTO_BENCH_COMMAND("move", "SIZE", moveBench);

}  // namespace brevanto::bench
