// Thread gates on a mutex and a condition variable. The standard ones (std::latch, std::barrier,
// and std::counting_semaphore unless the build asks for the system's semaphores, as the Windows
// build does) wait through the C++ library's atomic wait, which the Windows build's library
// (libstdc++ 12 for mingw-w64) can fail to wake: a thread waiting in one may sleep for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace brevanto {

// A counting semaphore. Safe from any thread.
class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }
  // False when `until` passed first.
  template <class Clock, class Duration>
  bool TryAcquireUntil(const std::chrono::time_point<Clock, Duration>& until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

// A one-time gate that opens once `count` threads have arrived. Safe from any thread.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (--count_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace brevanto
