// Waits that a stop request ends, as every worker thread of the program has them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace brevanto {
namespace {

// A waiter wakes for its stop request while the request is still running its stop callback on
// the other thread; the waiter's end then waits for that callback. Many rounds make that overlap
// happen, and every round must end.
TEST(StopWait, AWaitEndedByAStopRequestAlwaysReturns) {
  auto rounds = std::make_shared<std::promise<void>>();
  std::future<void> done = rounds->get_future();
  // Detached, so that a round that hangs fails the test instead of holding it.
  std::thread([rounds] {
    for (int i = 0; i < 400; ++i) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::vector<std::jthread> waiters;
      for (int k = 0; k < 3; ++k) {
        waiters.emplace_back([&](std::stop_token stop) {
          std::unique_lock lock(mu);
          cv.wait(lock, stop, [] { return false; });
        });
      }
      waiters.clear();  // each is asked to stop, then joined
    }
    rounds->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a thread asked to stop never returned from its wait";
}

}  // namespace
}  // namespace brevanto
