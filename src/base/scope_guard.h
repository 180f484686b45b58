// Running a function when a scope ends.
#pragma once

#include <utility>

namespace brevanto {

// Runs a function when the scope ends, however it ends, after everything declared later in the
// scope is gone.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace brevanto
