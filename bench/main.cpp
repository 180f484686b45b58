#include <sys/resource.h>

#include <cstdio>
#include <map>

#include "bench/bench.h"

namespace brevanto::bench {
namespace {

struct Entry {
  std::string usage;
  Command run;
};

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

}  // namespace

Registration::Registration(const char* name, const char* usage, Command run) {
  registry()[name] = Entry{usage, std::move(run)};
}

long long PeakRSSBytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<long long>(ru.ru_maxrss) * 1024;
}

}  // namespace brevanto::bench

int main(int argc, char** argv) {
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
