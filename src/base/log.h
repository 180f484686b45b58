// The program's log: one line per event, "2025/03/09 14:02:11 message". Before the log file is
// opened, lines go to standard error in the same form.
#pragma once

#include <utility>

#include <spdlog/spdlog.h>

namespace brevanto {

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  spdlog::info(format, std::forward<Args>(args)...);
}

}  // namespace brevanto
