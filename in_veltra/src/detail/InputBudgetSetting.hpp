// The input budget rule of a server, shared with its brokers.
//
// Ownership: held by shared pointer by the server and every broker it
// starts. Thread safety: set and get may be called from any thread; the
// rule is guarded by mutex_.
#pragma once

#include "orv/in_veltra/InputBudgetRule.hpp"

#include <mutex>

namespace orv::in_veltra::detail {

// Set from any thread, read when a request is accepted.
class InputBudgetSetting {
 public:
  void set(const InputBudgetRule& rule) {
    const std::lock_guard lock(mutex_);
    rule_ = rule;
  }
  InputBudgetRule get() const {
    const std::lock_guard lock(mutex_);
    return rule_;
  }

 private:
  mutable std::mutex mutex_;
  InputBudgetRule rule_;  // guarded by mutex_
};

}  // namespace orv::in_veltra::detail
