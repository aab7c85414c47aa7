#pragma once
// Work that must happen however a scope is left: an early return, an error
// passed up, or an exception.

#include <utility>

namespace util {

// Calls `action` when it goes out of scope, unless dismissed first.
template <class Action>
class ScopeGuard {
 public:
  explicit ScopeGuard(Action action) : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (armed_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The scope ended as planned: the action is not needed.
  void dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace util
