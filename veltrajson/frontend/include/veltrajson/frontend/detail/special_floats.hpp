// The special floats of the JSON forms: NaN, +Inf and -Inf of double and
// single elements, which JSON numbers cannot carry. They travel as the
// strings "NaN", "Inf", "-Inf" or as objects whose "kydata" member is one of
// those strings. Reading gives the type's default quiet NaN for every NaN
// (double bits FFF8000000000000, single bits FFC00000); writing turns every
// NaN, whatever its bits, into "NaN".
//
// Stateless; any thread may call these.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "json/Value.hpp"
#include "veltrajson/frontend/OutputSettings.hpp"

namespace veltra_json::detail {

enum class SpecialFloat { nan, inf, negative_inf };

// The value of `special` in T (float or double).
template <class T>
T special_float_value(SpecialFloat special) noexcept {
  switch (special) {
    case SpecialFloat::inf: return std::numeric_limits<T>::infinity();
    case SpecialFloat::negative_inf: return -std::numeric_limits<T>::infinity();
    case SpecialFloat::nan: break;
  }
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(std::uint32_t{0xFFC00000u});
  } else {
    return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000u});
  }
}

// Reads a special-float string: "NaN", "-Inf" or "Inf", compared exactly.
// Throws: std::runtime_error "String \"<text>\" is not a valid value for a
// numeric array" for any other text.
SpecialFloat special_float_from_string(const std::string& text);

// Reads a special-float object by its "kydata" member (other members are
// ignored).
// Throws: std::runtime_error "kydata field not found" without the member,
// "Expected a data inside special float objects to be a string" when it is
// not a string, and the text of special_float_from_string.
SpecialFloat special_float_from_object(const json::Object& object);

// The special float that `value` is, or false for a finite value.
template <class T>
bool classify_special_float(T value, SpecialFloat& special) noexcept {
  if (value != value) {
    special = SpecialFloat::nan;
    return true;
  }
  if (value == std::numeric_limits<T>::infinity()) {
    special = SpecialFloat::inf;
    return true;
  }
  if (value == -std::numeric_limits<T>::infinity()) {
    special = SpecialFloat::negative_inf;
    return true;
  }
  return false;
}

// The text of `special` in the JSON forms: "NaN", "Inf" or "-Inf". It is
// written as a string for NanInfFormat::string, as an object
// {"kydata": text} for NanInfFormat::object.
const char* special_float_text(SpecialFloat special) noexcept;

}  // namespace veltra_json::detail
