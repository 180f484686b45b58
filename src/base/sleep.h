// Waiting that a stop request cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace brevanto {

// Sleeps until the deadline or until a stop is requested, whichever comes first. True when the
// deadline came without a stop request.
template <class Clock, class Duration>
bool SleepUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace brevanto
