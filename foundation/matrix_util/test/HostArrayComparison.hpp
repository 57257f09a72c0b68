/*
 * Compares two host arrays from the outside in and names the first difference it finds. Nullness,
 * class, shape, sparsity and complexity come first, because the later steps take sizes from the
 * first array and apply them to both. Cells and structs then recurse slot by slot, while other
 * classes are compared as raw memory.
 */
#pragma once

// Test helpers for host arrays: an owning pointer, the dimension list, and a
// bit-for-bit comparison of two arrays (class, shape, complexity, data bytes,
// sparse indices, field names and nested elements). Any thread.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hyarray/hyArray.hpp"
#include "matrix/detail/hyDestroy_deleter.hpp"

namespace kyzor_test {

using Owned = std::unique_ptr<hyArray, matrix::detail::hyDestroy_deleter>;

// Builds the vector from a pointer range. The two ends come from separate calls, so the host must
// return the same pointer both times.
inline std::vector<std::size_t> dims_of(const hyArray* a) {
  return {hyGetDimensions(a), hyGetDimensions(a) + hyGetNumberOfDimensions(a)};
}

inline testing::AssertionResult same_array(const hyArray* a, const hyArray* b,
                                           const std::string& where = "array") {
  if ((a == nullptr) != (b == nullptr)) {
    return testing::AssertionFailure() << where << ": one of the arrays is null";
  }
  // Past the check above, one null means both are, and two nulls count as equal. Unset slots of
  // two cells therefore match.
  if (a == nullptr) return testing::AssertionSuccess();
  if (hyGetClassID(a) != hyGetClassID(b)) {
    return testing::AssertionFailure() << where << ": class " << hyGetClassName(a) << " vs "
                                       << hyGetClassName(b);
  }
  if (dims_of(a) != dims_of(b)) return testing::AssertionFailure() << where << ": dimensions";
  if (hyIsSparse(a) != hyIsSparse(b)) return testing::AssertionFailure() << where << ": sparse";
  if (hyIsComplex(a) != hyIsComplex(b)) {
    return testing::AssertionFailure() << where << ": complexity";
  }
  const hyClassID id = hyGetClassID(a);
  if (id == hyCELL_CLASS || id == hySTRUCT_CLASS) {
    if (hyGetNumberOfFields(a) != hyGetNumberOfFields(b)) {
      return testing::AssertionFailure() << where << ": field count";
    }
    for (std::size_t f = 0; f < hyGetNumberOfFields(a); ++f) {
      if (std::string(hyGetFieldNameByNumber(a, f)) != hyGetFieldNameByNumber(b, f)) {
        return testing::AssertionFailure() << where << ": field name " << f;
      }
    }
    const std::size_t slots = a->get_number_of_contained_elements();
    if (slots != b->get_number_of_contained_elements()) {
      return testing::AssertionFailure() << where << ": slot count";
    }
    for (std::size_t i = 0; i < slots; ++i) {
      // The slot index is added to the label at each level, so a difference deep inside reads like
      // "array[0][1]: real data".
      auto r = same_array(hyGetCell(a, i), hyGetCell(b, i), where + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return testing::AssertionSuccess();
  }
  const std::size_t size = hyGetElementSize(a);
  std::size_t count = hyGetNumberOfElements(a);
  if (hyIsSparse(a)) {
    const std::size_t n = hyGetN(a);
    // Column starts are compared before the rest because the entry count below is read from `a`
    // alone.
    if (std::memcmp(hyGetJc(a), hyGetJc(b), (n + 1) * sizeof(hyIndex)) != 0) {
      return testing::AssertionFailure() << where << ": column starts";
    }
    // Replaces the product of the dimensions, which would run past the stored entries of a sparse
    // array.
    count = hyGetJc(a)[n];
    if (count > 0 && std::memcmp(hyGetIr(a), hyGetIr(b), count * sizeof(hyIndex)) != 0) {
      return testing::AssertionFailure() << where << ": row indices";
    }
  }
  // Comparing bytes makes a NaN equal to itself and tells -0.0 from 0.0. The count guard keeps
  // memcmp from getting null pointers for empty arrays.
  if (count > 0 && std::memcmp(hyGetData(a), hyGetData(b), count * size) != 0) {
    return testing::AssertionFailure() << where << ": real data";
  }
  if (hyIsComplex(a) && count > 0 &&
      std::memcmp(hyGetImagData(a), hyGetImagData(b), count * size) != 0) {
    return testing::AssertionFailure() << where << ": imaginary data";
  }
  return testing::AssertionSuccess();
}

}  // namespace kyzor_test
