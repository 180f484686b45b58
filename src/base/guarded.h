// Data reachable only under its lock. Inside With, only copy or assign: never call into another
// subsystem while the lock is held.
#pragma once

#include <mutex>
#include <utility>

namespace brevanto {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

  template <class F>
  decltype(auto) With(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

  T Copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace brevanto
