// A sleep that a stop request cuts short must end at every stop, including one that arrives while
// the sleeper is just waking: the stop is delivered on the stopping thread while the sleeper
// takes its wait apart on its own.
#include "base/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace brevanto {
namespace {

using namespace std::chrono_literals;

TEST(SleepUntilTest, EndsAtOnceAtEveryStop) {
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    int early = 0;  // sleeps that reported their deadline although they were stopped
  };
  auto run = std::make_shared<Run>();
  // On a thread of its own, so that a sleeper that never ends fails the test instead of hanging it.
  std::thread([run] {
    int early = 0;
    for (int i = 0; i < 1000; ++i) {
      bool slept = false;
      std::atomic<bool> started{false};
      {
        std::jthread sleeper([&slept, &started](std::stop_token stop) {
          started.store(true);
          slept = SleepUntil(stop, std::chrono::steady_clock::now() + 1h);
        });
        // A stop before the sleep begins never meets the wait: the stop comes once the sleeper
        // is on its way in, at a few different moments of its way.
        while (!started.load()) std::this_thread::yield();
        for (int y = 0; y < i % 4; ++y) std::this_thread::yield();
      }  // stops and joins
      if (slept) ++early;
    }
    std::lock_guard lock(run->mu);
    run->early = early;
    run->finished = true;
    run->cv.notify_all();
  }).detach();
  std::unique_lock lock(run->mu);
  ASSERT_TRUE(run->cv.wait_for(lock, 30s, [&] { return run->finished; }))
      << "a sleep did not end when it was stopped";
  EXPECT_EQ(run->early, 0);
}

}  // namespace
}  // namespace brevanto
