#include "app/logging.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/platform.h"

namespace brevanto {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";
// Lines remembered for their repeats. Beyond this many different recent lines the oldest is
// forgotten (its count written first), so the memory stays small whatever is logged.
constexpr size_t kMaxRemembered = 256;

void install(std::shared_ptr<spdlog::logger> logger) {
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

// The log file sink. Runs under the base sink's lock, so one line at a time. The file is opened
// by its path as such, never as narrow text, which Windows would read in the ANSI code page: a
// data folder under "C:\Users\Jürgen" must get its log, not one in a folder of garbled name.
class BoundedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BoundedFileSink(fs::path path, LogLimits limits)
      : path_(std::move(path)), limits_(std::move(limits)) {
    openFile();
  }

  ~BoundedFileSink() override {
    try {
      std::lock_guard lock(mutex_);
      writeCounts(limits_.now(), true);
      file_.flush();
    } catch (const spdlog::spdlog_ex&) {
      // A log that cannot be written at the very end has nobody left to tell.
    }
  }

  void WriteCounts() {
    std::lock_guard lock(mutex_);
    writeCounts(limits_.now(), true);
    file_.flush();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const TimePoint now = limits_.now();
    writeCounts(now, false);
    std::string text(msg.payload.data(), msg.payload.size());
    if (auto it = recent_.find(text); it != recent_.end()) {
      ++it->second.repeats;  // within the window: the expired ones were just written and dropped
      return;
    }
    if (recent_.size() >= kMaxRemembered) forgetOldest(now);
    write(msg);
    recent_.emplace(std::move(text), Seen{now, 0});
  }

  void flush_() override { file_.flush(); }

  // Appends to the file, so that the lines of earlier runs stay; throws as spdlog's own file
  // sinks do when it cannot be opened.
  void openFile() {
    file_.open(path_, std::ios::binary | std::ios::app);
    if (!file_.is_open()) {
      throw spdlog::spdlog_ex(std::string("cannot open it for appending: ") + std::strerror(errno));
    }
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
  }

 private:
  struct Seen {
    TimePoint first;  // when the line was last written in full
    int64_t repeats;  // how often it came again since, unwritten
  };

  void write(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    file_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_ += buf.size();
    if (size_ > limits_.rotateAbove) rotate();
  }

  void writeCount(const std::string& text, const Seen& seen, TimePoint now) {
    if (seen.repeats == 0) return;
    const std::string line = text + " (repeated " + std::to_string(seen.repeats) +
                             (seen.repeats == 1 ? " time)" : " times)");
    write(
        spdlog::details::log_msg(now, spdlog::source_loc{}, "brevanto", spdlog::level::info, line));
  }

  // Writes the counts of the lines whose window has passed (all of them when `all`) and forgets
  // those lines, so their next appearance is written in full.
  void writeCounts(TimePoint now, bool all) {
    for (auto it = recent_.begin(); it != recent_.end();) {
      if (all || now - it->second.first >= limits_.repeatWindow) {
        writeCount(it->first, it->second, now);
        it = recent_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forgetOldest(TimePoint now) {
    auto oldest = recent_.begin();
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    writeCount(oldest->first, oldest->second, now);
    recent_.erase(oldest);
  }

  // As at start-up: the full file becomes ".1", replacing the older one, and a new owner-only
  // file takes its place. When the rename fails the file goes on growing; that is all a log can
  // do without losing the lines.
  void rotate() {
    file_.close();
    fs::path older = path_;
    older += ".1";
    std::error_code ec;
    fs::rename(path_, older, ec);
    if (!ec) (void)platform::WritePrivateFile(path_, "");
    openFile();
  }

  const fs::path path_;
  const LogLimits limits_;
  std::ofstream file_;
  std::uintmax_t size_ = 0;
  std::unordered_map<std::string, Seen> recent_;
};

std::shared_ptr<BoundedFileSink>& currentFileSink() {
  static std::shared_ptr<BoundedFileSink> sink;
  return sink;
}

}  // namespace

void LogToStderr() {
  install(std::make_shared<spdlog::logger>("brevanto",
                                           std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  currentFileSink().reset();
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

Result<void> setupLog(const fs::path& dataDir, LogLimits limits) {
  const fs::path path = dataDir / "brevanto.log";
  RotateLog(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (auto made = platform::WritePrivateFile(path, ""); !made) return made;
  }
  try {
    auto sink = std::make_shared<BoundedFileSink>(path, std::move(limits));
    install(std::make_shared<spdlog::logger>("brevanto", sink));
    currentFileSink() = std::move(sink);
  } catch (const spdlog::spdlog_ex& e) {
    return Fail("open " + path.string() + ": " + e.what());
  }
  return {};
}

void CloseLog() {
  if (auto sink = currentFileSink()) {
    try {
      sink->WriteCounts();
    } catch (const spdlog::spdlog_ex&) {
      // Nothing is left to tell about a log that cannot be written.
    }
  }
}

}  // namespace brevanto
