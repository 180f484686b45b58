// The log file: "brevanto.log" in the data folder, rotated to one older generation at start-up.
// While the program runs, a line repeated within a minute is written once and then once more with
// its count, and a log that grows past 50 MiB all the same is rotated as at start-up, so that no
// caller can fill the disk through the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/clock.h"
#include "base/result.h"

namespace brevanto {

// How the running log bounds itself. The program uses the defaults; tests pass a clock they set
// and smaller sizes.
struct LogLimits {
  Clock now = SystemClock();
  std::chrono::seconds repeatWindow{60};          // a repeat within this time is only counted
  std::uintmax_t rotateAbove = 50 * 1024 * 1024;  // bytes; past this the file moves to ".1"
};

// Log lines go to standard error, in the log's line form, until setupLog opens the file.
void LogToStderr();

// Renames the log to "brevanto.log.1" when it is larger than 5 MiB. A failed rename is ignored.
void RotateLog(const std::filesystem::path& logPath);

// Rotates and opens the log (append, owner-only when created). Fails with the reason when the
// file cannot be opened; log lines then keep going to standard error.
[[nodiscard]] Result<void> setupLog(const std::filesystem::path& dataDir, LogLimits limits = {});

// Writes the counts of repeats not yet written and flushes the file; the program calls it last.
void CloseLog();

}  // namespace brevanto
