// Deleter that frees a host array with hyDestroyArray, for std::unique_ptr,
// std::shared_ptr and boost::shared_ptr. Stateless; any thread may use it
// on an array it holds alone.
#pragma once

#include "hyarray/hyArray.hpp"

namespace matrix::detail {

struct hyDestroy_deleter {
  // Frees `array` and what it owns; no effect for null.
  void operator()(hyArray* array) const noexcept { hyDestroyArray(array); }
  void operator()(const hyArray* array) const noexcept {
    hyDestroyArray(const_cast<hyArray*>(array));
  }
};

}  // namespace matrix::detail
