// The log file: "brevanto.log" in the data folder, rotated to one older generation at start-up.
#pragma once

#include <filesystem>

namespace brevanto {

// Log lines go to standard error, in the log's line form, until SetupLog opens the file.
void LogToStderr();

// Renames the log to "brevanto.log.1" when it is larger than 5 MiB. A failed rename is ignored.
void RotateLog(const std::filesystem::path& logPath);

// Rotates and opens the log (append, owner-only when created). Returns false when the file cannot
// be opened; log lines then keep going to standard error.
bool SetupLog(const std::filesystem::path& dataDir);

}  // namespace brevanto
