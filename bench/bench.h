// brevanto-bench: one subcommand per measured path. Each subcommand registers itself with
// BREVANTO_BENCH_COMMAND and prints one JSON line of figures.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brevanto::bench {

using Command = std::function<int(const std::vector<std::string>& args)>;

struct Registration {
  Registration(const char* name, const char* usage, Command run);
};

// Peak resident set size of this process so far, in bytes.
long long PeakRSSBytes();

// Resident set size of this process now, in bytes.
long long CurrentRSSBytes();

// A home of about n loose files spread over the usual folders, sizes from a few bytes to tens of
// megabytes (sparse: they take no disk space), modification times over the last two years.
bool MakeLooseHome(const std::filesystem::path& home, int n);

}  // namespace brevanto::bench

#define BREVANTO_BENCH_CONCAT2(a, b) a##b
#define BREVANTO_BENCH_CONCAT(a, b) BREVANTO_BENCH_CONCAT2(a, b)
#define BREVANTO_BENCH_COMMAND(name, usage, fn) \
  static ::brevanto::bench::Registration BREVANTO_BENCH_CONCAT(benchReg, __LINE__)(name, usage, fn)
