// Creation helpers of the typed-view layer: numeric arrays by dimension list
// or by rows and columns, sparse numeric arrays of either class, and the
// owning deep copy. Results belong to the caller (free with hyDestroyArray
// or adopt with matrix::from_veltra); null means out of memory, overflow or
// a refused request, as for the hyCreate* functions. Any thread may call
// them.
#pragma once

#include <concepts>
#include <cstddef>

#include "hyarray/hyArray.hpp"

namespace matrix::detail {

// Numeric, logical or char array of `ndim` dimensions at `dims`, zeroed.
// `reserved_flags` and `reserved_memory` must be 0 and null; other values
// return null.
hyArray* create_numeric(std::size_t ndim, const std::size_t* dims, hyClassID class_id,
                        hyComplexity complexity, int reserved_flags,
                        void* reserved_memory) noexcept;

// m-by-n form of create_numeric (for example create_numeric(0, 0,
// hyDOUBLE_CLASS, hyREAL, 0, nullptr) for an empty double).
hyArray* create_numeric_matrix(std::size_t m, std::size_t n, hyClassID class_id,
                               hyComplexity complexity, int reserved_flags,
                               void* reserved_memory) noexcept;
template <std::integral M, std::integral N>
hyArray* create_numeric(M m, N n, hyClassID class_id, hyComplexity complexity,
                        int reserved_flags, void* reserved_memory) noexcept {
  if constexpr (std::signed_integral<M>) {
    if (m < 0) return nullptr;
  }
  if constexpr (std::signed_integral<N>) {
    if (n < 0) return nullptr;
  }
  return create_numeric_matrix(static_cast<std::size_t>(m), static_cast<std::size_t>(n), class_id,
                               complexity, reserved_flags, reserved_memory);
}

// m-by-n sparse array of class double (real or complex) or logical (real)
// with room for `nzmax` values; null for any other class or a complex
// logical.
hyArray* create_sparse_numeric(std::size_t m, std::size_t n, std::size_t nzmax,
                               hyClassID class_id, hyComplexity complexity) noexcept;

// Deep copy owning all of its storage, also of a borrowing array (see
// hyDuplicateArray). Null for a null `array` or when memory runs out.
hyArray* deep_copy(const hyArray* array) noexcept;

}  // namespace matrix::detail
