// The desktop notification through notify-send, with a stand-in of it first on the search path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/shell.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A notify-send that does what `body` says.
struct StandIn {
  explicit StandIn(const std::string& body) {
    const fs::path script = dir.AddFile("notify-send", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  testkit::TempDir dir;
  testkit::ScopedEnv path{"PATH", dir.Path().string() + ":" + testkit::GetEnv("PATH").value_or("")};
};

TEST(PosixNotify, TheNotifiersAnswerDecidesAndOneThatHangsIsEndedAtTheShellsLimit) {
  {
    StandIn done("exit 0");
    EXPECT_TRUE(SystemShell()->Notify("t", "m"));
  }
  {
    StandIn failed("exit 4");
    const auto r = SystemShell()->Notify("t", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "notify-send: exit status 4");
  }
  StandIn hung("exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  const auto r = SystemShell(300ms)->Notify("t", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "notify-send: did not finish within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace brevanto::platform
