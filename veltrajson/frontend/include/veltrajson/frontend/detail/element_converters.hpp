// The element converters of the JSON-to-host-array visitors: one function per
// element type from a JSON value to the element stored in the host array.
// They are inline because they run once per element of every array read;
// their failures leave through out-of-line throwers.
//
// Stateless; any thread may call them.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include <boost/numeric/conversion/cast.hpp>

#include "hyarray/hyArray.hpp"
#include "json/Value.hpp"
#include "veltrajson/frontend/detail/special_floats.hpp"

namespace veltra_json::detail {

// Throws: std::runtime_error "<JSON text of value> is not a integral value".
[[noreturn]] void throw_not_integral(double value);
// Throws: std::runtime_error "Array has mixed data types".
[[noreturn]] void throw_mixed_data_types();

// Whether a double or single element may be a special-float string (real
// large-form data) or only a special-float object (complex data and nested
// arrays).
enum class SpecialFloatNotation { string_or_object, object_only };

// An integer element: a number, integral, then inside I's range, then
// truncated (exact once integral).
// Throws: the "invalid conversion: <type> to double" text for a value that is
// not a number; throw_not_integral for a fraction or NaN;
// boost::numeric::negative_overflow or positive_overflow ("bad numeric
// conversion: negative overflow" / "positive overflow") outside the range,
// infinities included.
template <class I>
I integer_element(const json::Value& value) {
  const double d = value.as_double();
  if (!(std::trunc(d) == d) && !std::isinf(d)) throw_not_integral(d);
  // The range is checked in double precision, as the production server
  // does: -2^63 - 1 rounds to -2^63, so -2^63 itself is refused for int64.
  return boost::numeric_cast<I>(d);
}

// A double or single element: a number, or a special float in the notations
// that `notation` allows. For a single, a number beyond the largest finite
// single is refused (never rounded to an infinity), then rounded to nearest.
// Throws: the "invalid conversion: <type> to double" text for other values;
// the special-float texts; for single, boost::numeric::negative_overflow or
// positive_overflow.
template <class F>
F floating_element(const json::Value& value, SpecialFloatNotation notation) {
  if (const double* d = value.get_if<double>()) {
    if constexpr (std::is_same_v<F, float>) {
      return boost::numeric_cast<float>(*d);
    } else {
      return *d;
    }
  }
  if (const json::Object* object = value.get_if<json::Object>()) {
    return special_float_value<F>(special_float_from_object(*object));
  }
  if (notation == SpecialFloatNotation::string_or_object) {
    if (const std::string* text = value.get_if<std::string>()) {
      return special_float_value<F>(special_float_from_string(*text));
    }
  }
  return static_cast<F>(value.as_double());  // throws the invalid conversion text
}

// A logical element of a large form: strict boolean access.
// Throws: the "invalid conversion: <type> to bool" text.
inline hyLogical logical_element(const json::Value& value) { return value.as_bool(); }

// A logical leaf of nested arrays.
// Throws: std::runtime_error "Array has mixed data types" for a non-boolean.
inline hyLogical nested_logical_element(const json::Value& value) {
  if (const bool* b = value.get_if<bool>()) return *b;
  throw_mixed_data_types();
}

}  // namespace veltra_json::detail
