/*
 * Checks the log file on disk: when RotateLog moves it aside, and how a line written through Log
 * looks after SetupLog.
 */
#include "app/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// The limit is 5 * 1024 * 1024 = 5242880 bytes, and one more byte rotates. Rotation replaces the
// older .1 file; otherwise that keeps its 5 bytes.
TEST(RotateLog, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    uintmax_t size;
    bool rotated;
  } cases[] = {{5242880, false}, {5242881, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testkit::TempDir tmp;
    tmp.AddFile("brevanto.log.1", "older");
    tmp.AddFile("brevanto.log", std::string(c.size, 'x'));
    RotateLog(tmp / "brevanto.log");
    EXPECT_EQ(fs::exists(tmp / "brevanto.log"), !c.rotated);
    EXPECT_EQ(fs::file_size(tmp / "brevanto.log.1"), c.rotated ? c.size : 5u);
  }
}

TEST(SetupLog, AppendsLinesInTheLogForm) {
  testkit::TempDir tmp;
  tmp.AddFile("brevanto.log", "earlier line\n");
  ASSERT_TRUE(SetupLog(tmp.Path()));
  Log("scan: {} found", 3);
  spdlog::default_logger()->flush();
  const std::string text = testkit::ReadFile(tmp / "brevanto.log");
  EXPECT_TRUE(std::regex_match(
      text, std::regex("earlier line\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} scan: 3 found\n")))
      << text;
  // Takes the log off the file before tmp goes away.
  LogToStderr();
}

}  // namespace
}  // namespace brevanto
