// Error switch for tests: makes array creation fail on purpose, so that the
// out-of-memory paths of callers (a null result turned into std::bad_alloc,
// half-built values freed) can be reached. Process-wide; any thread may set
// it, and it takes effect for creations on every thread.
#pragma once

#include <cstddef>

namespace hyarray::testing {

// While alive, the first `successes` array creations (every hyCreate*,
// copy, shared-data copy and deep copy) succeed and every later one returns
// null, as if memory had run out. The previous setting comes back on
// destruction. Guards do not nest across threads.
class ScopedCreationFailure {
 public:
  explicit ScopedCreationFailure(std::size_t successes) noexcept;
  ~ScopedCreationFailure();
  ScopedCreationFailure(const ScopedCreationFailure&) = delete;
  ScopedCreationFailure& operator=(const ScopedCreationFailure&) = delete;

 private:
  long long previous_;
};

}  // namespace hyarray::testing
