// A one-way flag that threads can wait for: set once, stays set. Used for the quit request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brevanto {

class Event {
 public:
  // Returns true only for the call that set it.
  bool Set() {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    return true;
  }

  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }

  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace brevanto
