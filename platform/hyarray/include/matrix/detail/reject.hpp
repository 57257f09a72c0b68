// The typed views' refusals: each throws std::invalid_argument whose text
// names the class or the shape refused, so that a caller can answer an
// array without a wire form as an unsupported type. Free of state; any
// thread may call them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "hyarray/hyArray.hpp"

namespace matrix {

// A typed view's refusal of one array, naming the array refused, so that
// whoever knows where the array came from (the host runtime, for a call's
// inputs) can say which input it was.
class array_refused : public std::invalid_argument {
 public:
  array_refused(const std::string& what, const hyArray* array)
      : std::invalid_argument(what), array_(array) {}
  // The array refused; it may be gone by the time this is read, so compare
  // it, never dereference it.
  const hyArray* array() const noexcept { return array_; }

 private:
  const hyArray* array_;
};

}  // namespace matrix

namespace matrix::detail {

// Refuses an array for its shape: `array`'s class, dimensions and sparse
// and complex marks, then `reason`, e.g.
// "Unsupported array shape: 3x3 sparse double: no dense view of a sparse
// array". A null `array` reads as "null array".
// Throws: matrix::array_refused (a std::invalid_argument), always.
[[noreturn]] void rejectArrayShape(const hyArray* array, std::string_view reason);

// Refuses a valid class that the caller does not handle, e.g.
// "Unsupported array class: function_handle".
// Throws: std::invalid_argument, always.
[[noreturn]] void rejectClassId(hyClassID class_id);

// Refuses class `found` where `expected` was needed, e.g.
// "Unsupported array class: int32 where double was expected".
// Throws: std::invalid_argument, always.
[[noreturn]] void rejectClassId(hyClassID found, hyClassID expected);

// The same refusal of `array`, whose class is not `expected`.
// Throws: matrix::array_refused, always.
[[noreturn]] void rejectArrayClass(const hyArray* array, hyClassID expected);

// Refuses a class id outside the known ones (or unknown, void), e.g.
// "Invalid array class id: 42".
// Throws: std::invalid_argument, always.
[[noreturn]] void rejectInvalidClassId(int class_id);

}  // namespace matrix::detail
