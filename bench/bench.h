// brevanto-bench: one subcommand per measured path. Each subcommand registers itself with
// BREVANTO_BENCH_COMMAND and prints one JSON line of figures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brevanto::bench {

using Command = std::function<int(const std::vector<std::string>& args)>;

struct Registration {
  Registration(const char* name, const char* usage, Command run);
};

// What the benchmarks take from the system, one file per system (os_posix.cpp, os_win32.cpp).

// Peak resident set size of this process so far, in bytes (Windows: the peak working set).
long long PeakRSSBytes();

// Resident set size of this process now, in bytes (Windows: the working set).
long long CurrentRSSBytes();

// Starts the resident-memory high-water mark of this process again from its current size, so that
// HighWaterRSSBytes shows the peak of what follows; false where the system cannot (Windows keeps
// one peak for the life of a process).
bool ResetHighWaterRSS();

// The high-water mark since the last ResetHighWaterRSS (else since the start), in bytes.
long long HighWaterRSSBytes();

// CPU time of this process so far, user and system, all threads, in seconds.
double ProcessCPUSeconds();

// One run of another program.
struct ChildRun {
  bool ok = false;        // started and exited with status 0
  double ms = 0;          // wall time from start to exit
  double cpuMs = 0;       // the child's CPU time, user and system
  long long peakRSS = 0;  // the child's peak resident memory in bytes
};

// Runs argv[0] (found on the search path) with the rest as its arguments, its output thrown away,
// and waits for it.
ChildRun RunQuiet(const std::vector<std::string>& argv);

// The floor of every scanner: the number of entries below `folder` (files, folders, links; links
// not followed), listed with the system's plain directory calls and nothing else: readdir and an
// lstat of each entry on POSIX, FindFirstFileExW (basic information, large fetch) on Windows.
int64_t BareWalk(const std::filesystem::path& folder);

// A home of about n loose files spread over the usual folders, sizes from a few bytes to tens of
// megabytes (sparse: they take no disk space), modification times over the last two years.
bool MakeLooseHome(const std::filesystem::path& home, int n);

// Makes (or empties) `file` and gives it `size` bytes that take no disk space where the file system
// allows (a size set without writing), and the modification time `mtime` (seconds since 1970).
bool MakeSparseFile(const std::filesystem::path& file, int64_t size, int64_t mtime);

}  // namespace brevanto::bench

#define BREVANTO_BENCH_CONCAT2(a, b) a##b
#define BREVANTO_BENCH_CONCAT(a, b) BREVANTO_BENCH_CONCAT2(a, b)
#define BREVANTO_BENCH_COMMAND(name, usage, fn) \
  static ::brevanto::bench::Registration BREVANTO_BENCH_CONCAT(benchReg, __LINE__)(name, usage, fn)
