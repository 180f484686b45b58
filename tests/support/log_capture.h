// Sends the program's log to a string for the life of the object.
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace brevanto::testkit {

class LogCapture {
 public:
  LogCapture()
      : old_(spdlog::default_logger()),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Lines end in "\n" on every system, as the tests read them (spdlog's own end on Windows is
    // "\r\n").
    sink_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n"));
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    spdlog::default_logger()->flush();
    return out_.str();
  }

 private:
  // Declared before sink_, which refers to this stream, so it is built first and destroyed last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> old_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace brevanto::testkit
