// What both systems' shells share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brevanto::platform::shell_internal {

// "PROGRAM: did not finish within 15 seconds" (or "within 300 ms" for a wait of less than whole
// seconds): the error of a notifier ended for taking too long.
inline std::string DidNotFinish(std::string_view program, std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  const std::string within =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
  return std::string(program) + ": did not finish within " + within;
}

}  // namespace brevanto::platform::shell_internal
