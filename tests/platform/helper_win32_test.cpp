// Helper processes on Windows: this test binary started again as the helper, in its job object.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/console.h"
#include "platform/helper.h"
#include "platform/path_utf8.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kLimit = 64 << 20;

// The helper's side: "echo" answers the first message with its bytes and the handed file's
// contents; "eat" commits four times its limit and says whether it got it; "crash" writes
// through a null pointer.
int helperRole(const std::string& role) {
  auto link = ParentLink();
  if (!link) return 10;
  if (role == "eat") {
    std::vector<void*> taken;
    bool refused = false;
    for (int64_t got = 0; got < 4 * kLimit; got += 8 << 20) {
      void* p = VirtualAlloc(nullptr, 8 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
      if (p == nullptr) {
        refused = true;
        break;
      }
      std::memset(p, 1, 8 << 20);
      taken.push_back(p);
    }
    // Held a while, for a parent that watches rather than refuses.
    if (!refused) Sleep(3000);
    (void)link->Send(refused ? "refused" : "allocated");
    return 0;
  }
  auto got = link->Receive(Clock::time_point::max());
  if (!got || !*got) return 11;
  if (role == "crash") *static_cast<volatile int*>(nullptr) = 1;
  std::string reply = (*got)->bytes;
  if ((*got)->file) {
    char buf[256];
    auto n = (*got)->file->Read(buf, sizeof buf);
    reply += "+" + std::string(buf, n ? *n : 0);
  }
  (void)link->Send(reply);
  return 7;
}

// Started as a helper, the binary is the helper and nothing else.
const bool kHelperRan = [] {
  if (!IsHelper()) return false;
  const auto args = ProgramArguments(0, nullptr);
  std::exit(helperRole(args.empty() ? "" : args.back()));
}();

TEST(Win32Helper, AFileHandedOverIsReadByTheHelperAndItsEndIsTold) {
  testkit::TempDir tmp;
  auto helper = HelperProcess::Start({"echo"}, HelperLimits{256 << 20, 30});
  ASSERT_TRUE(helper) << helper.error().text;
  auto file = ReadOnlyFile::Open(tmp.AddFile("picture.jpg", "jpeg bytes"));
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(helper->Link().Send("render", &*file));
  auto reply = helper->Link().Receive(Clock::now() + 20s);
  ASSERT_TRUE(reply) << reply.error().text;
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->bytes, "render+jpeg bytes");
  EXPECT_EQ(helper->Reap(10s), "exited with status 7");
}

TEST(Win32Helper, TimeRunningOutIsNoErrorAndKillSaysSo) {
  auto helper = HelperProcess::Start({"echo"}, {});
  ASSERT_TRUE(helper) << helper.error().text;
  auto nothing = helper->Link().Receive(Clock::now() + 100ms);
  ASSERT_TRUE(nothing) << nothing.error().text;
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(helper->Kill(), "was killed");
}

TEST(Win32Helper, ACrashEndsTheHelperOnlyAndIsNamed) {
  auto helper = HelperProcess::Start({"crash"}, {});
  ASSERT_TRUE(helper) << helper.error().text;
  ASSERT_TRUE(helper->Link().Send("go"));
  auto after = helper->Link().Receive(Clock::now() + 20s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "helper link: closed by the other side");
  EXPECT_EQ(helper->Reap(10s), "crashed with exception 0xC0000005");
}

TEST(Win32Helper, AHelperGetsNoMoreMemoryThanItsLimit) {
  auto helper = HelperProcess::Start({"eat"}, HelperLimits{kLimit, 0});
  ASSERT_TRUE(helper) << helper.error().text;
  auto answer = helper->Link().Receive(Clock::now() + 20s);
  // Windows refuses the commit beyond the job's limit; where the job does not hold it (Wine),
  // the parent ends the helper as soon as it sees the helper above it.
  if (answer) {
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->bytes, "refused");
  } else {
    EXPECT_EQ(helper->Reap(10s), "was ended for going over its memory limit");
  }
}

TEST(Win32Helper, AHelperStartsNoHelpers) {
  testkit::ScopedEnv inside{"BREVANTO_HELPER", "1"};
  auto refused = HelperProcess::Start({"echo"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "start helper: a helper starts no helpers");
}

}  // namespace
}  // namespace brevanto::platform
