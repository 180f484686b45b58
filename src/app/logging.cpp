/*
 * Sends the program's log through spdlog's default logger, to standard error or to a file.
 * SetupLog rotates before it opens the file, because a file already open would keep receiving
 * lines under its new name. The default logger is replaced only once the file sink has been built,
 * so a failed open leaves the earlier one in use.
 */
#include "app/logging.h"

#include <system_error>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/platform.h"

namespace brevanto {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

void install(std::shared_ptr<spdlog::logger> logger) {
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void LogToStderr() {
  install(std::make_shared<spdlog::logger>("brevanto",
                                           std::make_shared<spdlog::sinks::stderr_sink_mt>()));
}

void RotateLog(const fs::path& logPath) {
  std::error_code ec;
  const auto size = fs::file_size(logPath, ec);
  // A missing log sets ec, so a first start returns here.
  if (ec || size <= kRotateAbove) return;
  fs::path older = logPath;
  older += ".1";
  // The rename replaces an existing ".1" file, so one older generation is kept.
  fs::rename(logPath, older, ec);
}

bool SetupLog(const fs::path& dataDir) {
  const fs::path path = dataDir / "brevanto.log";
  RotateLog(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // Created before the sink opens it, because the sink would create a missing file with the
    // process's default permissions.
    if (!platform::WritePrivateFile(path, "")) return false;
  }
  try {
    install(std::make_shared<spdlog::logger>(
        "brevanto", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false)));
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  return true;
}

}  // namespace brevanto
