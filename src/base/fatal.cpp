#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace brevanto {

void fatal(std::string_view text) {
  Log("fatal: {}", text);
  spdlog::default_logger()->flush();
  const std::string line = "brevanto: " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(nullptr);
  // Other threads may still be running: destroying static objects under them could crash on the
  // way out, so the process ends without running them.
  std::_Exit(1);
}

}  // namespace brevanto
