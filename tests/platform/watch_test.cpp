#include "platform/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/priority.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;

// Waits (up to 10 s) for the next change, however many waits it takes.
bool changeComes(FolderWatch& watch) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (watch.Wait({}, 500ms)) return true;
  }
  return false;
}

// Takes in what is still waiting, so that the next change seen is a new one.
void drain(FolderWatch& watch) {
  while (watch.Wait({}, 100ms)) {
  }
}

TEST(FolderWatch, TellsOfChangesInTheListedFoldersAsTheListChanges) {
  TempDir tmp;
  const auto a = tmp.AddDir("a");
  const auto b = tmp.AddDir("b");
  auto watch = FolderWatch::Open();
  ASSERT_TRUE(watch) << watch.error().text;
  // A folder that is not there is left out; the others are watched.
  const auto watched = (*watch)->Set({a.string(), (tmp / "missing").string()});
  EXPECT_EQ(watched.count, 1u);
  EXPECT_FALSE(watched.limitReached);

  tmp.AddFile("a/new.pdf", "x");
  EXPECT_TRUE(changeComes(**watch));
  drain(**watch);

  // The list is replaced: b is watched from now on.
  EXPECT_EQ((*watch)->Set({b.string()}).count, 1u);
  std::filesystem::rename(tmp / "a/new.pdf", tmp / "b/new.pdf");
  EXPECT_TRUE(changeComes(**watch));
  drain(**watch);

  // A folder removed and made again under the same path is watched anew.
  std::filesystem::remove_all(b);
  drain(**watch);
  tmp.AddDir("b");
  EXPECT_EQ((*watch)->Set({b.string()}).count, 1u);
  tmp.AddFile("b/again.txt", "y");
  EXPECT_TRUE(changeComes(**watch));
}

TEST(FolderWatch, AStopRequestEndsALongWaitAtOnce) {
  TempDir tmp;
  auto watch = FolderWatch::Open();
  ASSERT_TRUE(watch);
  (*watch)->Set({tmp.Path().string()});
  std::stop_source stop;
  auto waited =
      std::async(std::launch::async, [&] { return (*watch)->Wait(stop.get_token(), 1h); });
  std::this_thread::sleep_for(50ms);  // lets the wait begin; it ends either way
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE((*watch)->Wait(stop.get_token(), 1h));  // already stopped: returns at once
}

// A stop that comes as the wait begins or ends must end it all the same; a wait that misses it
// sleeps for its whole hour and the test never ends. Many stops give a rare miss its chances.
TEST(FolderWatch, EveryStopEndsTheWaitWhereverItMeetsIt) {
  TempDir tmp;
  auto watch = FolderWatch::Open();
  ASSERT_TRUE(watch);
  (*watch)->Set({tmp.Path().string()});
  for (int i = 0; i < 1000; ++i) {
    std::stop_source stop;
    std::thread waiter([&] { EXPECT_FALSE((*watch)->Wait(stop.get_token(), 1h)); });
    if (i % 2 != 0) std::this_thread::yield();
    stop.request_stop();
    waiter.join();
  }
}

TEST(ThreadPriority, LoweringChangesOnlyTheCallingThread) {
  const bool before = ThisThreadInBackground();
  bool lowered = false;
  std::thread([&] {
    ASSERT_TRUE(LowerThisThreadPriority());
    lowered = ThisThreadInBackground();
  }).join();
  EXPECT_TRUE(lowered);
  EXPECT_EQ(ThisThreadInBackground(), before);
}

}  // namespace
}  // namespace brevanto::platform
