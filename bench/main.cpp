#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>

#include "bench/bench.h"
#include "previews/render_worker.h"

namespace brevanto::bench {
namespace {

struct Entry {
  std::string usage;
  Command run;
};

// The map is built on the first call, so a Registration constructed during static initialisation
// finds it ready whatever the order of the source files.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

}  // namespace

Registration::Registration(const char* name, const char* usage, Command run) {
  registry()[name] = Entry{usage, std::move(run)};
}

// A home of about n loose files spread over the usual folders, sizes from a few bytes to tens of
// megabytes (sparse: they take no disk space), modification times over the last two years.
bool MakeLooseHome(const std::filesystem::path& home, int n) {
  struct Root {
    const char* name;
    int share;  // percent
    std::vector<const char*> exts;
  };
  const std::vector<Root> roots = {
      {"Downloads", 35, {"pdf", "zip", "dmg", "exe", "deb", "tar.gz", "csv", "docx", "mp3"}},
      {"Documents", 25, {"pdf", "docx", "xlsx", "txt", "md", "pptx", "odt"}},
      {"Desktop", 15, {"png", "txt", "pdf", "jpg", "zip"}},
      {"Pictures", 20, {"jpg", "png", "heic", "gif"}},
      {"Videos", 5, {"mp4", "mov", "mkv"}},
  };
  std::mt19937_64 rng(7);
  const auto now = static_cast<int64_t>(::time(nullptr));
  int made = 0;
  for (size_t r = 0; r < roots.size(); ++r) {
    const std::filesystem::path dir = home / roots[r].name;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    const int count = r + 1 == roots.size() ? n - made : n * roots[r].share / 100;
    for (int i = 0; i < count; ++i) {
      const char* ext = roots[r].exts[rng() % roots[r].exts.size()];
      const std::filesystem::path file = dir / fmt::format("{}-{:05}.{}", roots[r].name, i, ext);
      // Sizes spread over six orders of magnitude.
      const int64_t size = static_cast<int64_t>(
          std::pow(10.0, std::uniform_real_distribution<double>(1.0, 7.7)(rng)));
      const int64_t mtime = now - static_cast<int64_t>(rng() % (730 * 86400));
      if (!MakeSparseFile(file, size, mtime)) return false;
    }
    made += count;
  }
  return true;
}

bool MakeSparseFile(const std::filesystem::path& file, int64_t size, int64_t mtime) {
  std::error_code ec;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  if (size > 0) std::filesystem::resize_file(file, static_cast<uintmax_t>(size), ec);
  if (ec) return false;
  using namespace std::chrono;
  std::filesystem::last_write_time(file, file_clock::from_sys(sys_seconds{seconds{mtime}}), ec);
  return !ec;
}

}  // namespace brevanto::bench

int main(int argc, char** argv) {
  // The thumbnail benchmark's render workers are this program started again.
  if (argc == 2 && argv[1] == brevanto::kRenderWorkerOption) return brevanto::RenderWorkerMain();
  auto& commands = brevanto::bench::registry();
  if (argc < 2 || commands.find(argv[1]) == commands.end()) {
    std::fprintf(stderr, "usage: brevanto-bench COMMAND ARGS\n");
    for (const auto& [name, entry] : commands) {
      std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage.c_str());
    }
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return commands[argv[1]].run(args);
}
