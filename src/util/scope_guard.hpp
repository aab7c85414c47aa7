#pragma once
// Work that must happen when a scope ends, on every path out of it.

#include <utility>

namespace util {

// Calls the callable when it goes out of scope, unless dismissed first.
template <typename F>
class ScopeGuard final {
 public:
  explicit ScopeGuard(F callable) : callable_(std::move(callable)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (!dismissed_) callable_();
  }

  // The scope's work was done another way: nothing happens at its end.
  void dismiss() { dismissed_ = true; }

 private:
  F callable_;
  bool dismissed_ = false;
};

}  // namespace util
