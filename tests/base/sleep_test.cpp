#include "base/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

namespace brevanto {
namespace {

// The stop request wakes the sleeper through a stop callback, which the sleeper removes while the
// requesting thread may still be running it; removing it then waits for that run to end. A C++
// library that loses that wake-up (libstdc++ 12's atomic wait on Windows) leaves the sleeper
// asleep for good, which every agent loop and worker thread would inherit at shutdown.
TEST(SleepTest, AStopFromAnotherThreadEndsTheSleepEveryTime) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 200; ++round) {
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> slept = result->get_future();
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    std::thread sleeper([result, started, token = stop.get_token()] {
      started->store(true);
      result->set_value(SleepUntil(token, std::chrono::steady_clock::now() + 10min));
    });
    while (!started->load()) std::this_thread::yield();
    for (int i = 0; i < round % 4; ++i) std::this_thread::yield();
    stop.request_stop();
    if (slept.wait_for(10s) != std::future_status::ready) {
      sleeper.detach();  // asleep for good: it ends with the test program
      FAIL() << "round " << round << ": the stop request did not end the sleep";
    }
    sleeper.join();
    EXPECT_FALSE(slept.get());
  }
}

TEST(SleepTest, TheDeadlineEndsASleepWithoutAStop) {
  std::stop_source stop;
  EXPECT_TRUE(SleepUntil(stop.get_token(),
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  stop.request_stop();
  EXPECT_FALSE(
      SleepUntil(stop.get_token(), std::chrono::steady_clock::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace brevanto
