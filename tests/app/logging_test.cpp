#include "app/logging.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// A Windows user reads the log in Notepad, so its lines end there in CR LF.
#ifdef _WIN32
const std::string kEOL = "\r\n";
#else
const std::string kEOL = "\n";
#endif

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

TEST(SetupLog, SaysWhyTheFileCannotBeOpened) {
  testkit::TempDir tmp;
  auto opened = setupLog(tmp / "missing");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text.find(testkit::U8Text(tmp / "missing" / "brevanto.log")),
            std::string::npos)
      << opened.error().text;
}

TEST(SetupLog, AppendsLinesInTheLogForm) {
  testkit::TempDir tmp;
  // The data folder lies in the user's own folder, whose name is often more than ASCII.
  const fs::path data = tmp.AddDir("J\u00fcrgen \u540d");
  tmp.AddFile("J\u00fcrgen \u540d/brevanto.log", "earlier line\n");
  ASSERT_TRUE(setupLog(data));
  Log("scan: {} found", 3);
  spdlog::default_logger()->flush();
  const std::string text = testkit::ReadFile(data / "brevanto.log");
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex("earlier line\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} scan: 3 found" + kEOL)))
      << text;
  LogToStderr();
}

// The lines of the log without their date and time. Each ends as the system's text files do.
std::vector<std::string> messages(const fs::path& file) {
  std::vector<std::string> out;
  const std::string text = testkit::ReadFile(file);
  for (size_t at = 0, end; (end = text.find(kEOL, at)) != std::string::npos;
       at = end + kEOL.size()) {
    out.push_back(text.substr(at + 20, end - at - 20));
  }
  return out;
}

TEST(SetupLog, ARepeatedLineIsWrittenOnceAndThenWithItsCount) {
  testkit::TempDir tmp;
  auto now = std::make_shared<TimePoint>(FromUnixSeconds(1'700'000'000));
  ASSERT_TRUE(setupLog(tmp.Path(), {.now = [now] { return *now; }}));
  Log("ai 7: cloud: timeout");
  for (int i = 0; i < 57; ++i) {
    *now += std::chrono::seconds(1);
    Log("ai 7: cloud: timeout");
    if (i == 10) Log("scan: 3 found");  // other lines go on meanwhile
  }
  *now += std::chrono::seconds(3);  // a minute after the first
  Log("ai 7: cloud: timeout");      // counted, and starts the next minute
  Log("ai 8: cloud: timeout");
  *now += std::chrono::seconds(61);
  Log("shutting down");
  *now += std::chrono::seconds(1);
  Log("ai 8: cloud: timeout");
  Log("ai 8: cloud: timeout");
  CloseLog();
  LogToStderr();
  EXPECT_EQ(messages(tmp / "brevanto.log"), (std::vector<std::string>{
                                                "ai 7: cloud: timeout",
                                                "scan: 3 found",
                                                "ai 7: cloud: timeout (repeated 57 times)",
                                                "ai 7: cloud: timeout",
                                                "ai 8: cloud: timeout",
                                                "shutting down",
                                                "ai 8: cloud: timeout",
                                                "ai 8: cloud: timeout (repeated 1 time)",
                                            }));
}

TEST(SetupLog, RepeatsFromManyThreadsAreAllCounted) {
  testkit::TempDir tmp;
  ASSERT_TRUE(setupLog(tmp.Path()));
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([] {
        for (int i = 0; i < 1000; ++i) Log("relay: connection refused");
      });
    }
  }
  CloseLog();
  LogToStderr();
  EXPECT_EQ(messages(tmp / "brevanto.log"),
            (std::vector<std::string>{"relay: connection refused",
                                      "relay: connection refused (repeated 3999 times)"}));
}

TEST(SetupLog, ALogThatPassesItsLimitWhileRunningMovesToTheOlderGeneration) {
  testkit::TempDir tmp;
  tmp.AddFile("brevanto.log.1", "the generation before\n");
  ASSERT_TRUE(setupLog(tmp.Path(), {.rotateAbove = 1250}));
  // 30 different lines of 64 bytes: the file passes 1250 bytes once, with its 20th line.
  for (int i = 0; i < 30; ++i) Log("scan: line {:02} of the ones that fill the log", i);
  LogToStderr();
  const auto older = messages(tmp / "brevanto.log.1");
  const auto current = messages(tmp / "brevanto.log");
  ASSERT_EQ(older.size(), 20u);
  EXPECT_EQ(older.front(), "scan: line 00 of the ones that fill the log");
  ASSERT_EQ(current.size(), 10u);
  EXPECT_EQ(current.front(), "scan: line 20 of the ones that fill the log");
  EXPECT_EQ(current.back(), "scan: line 29 of the ones that fill the log");
  testkit::ExpectMode(tmp / "brevanto.log", 0600);
}

}  // namespace
}  // namespace brevanto
