/*
 * Maps the texts NaN, Inf and -Inf to SpecialFloat values and back, and raises the errors that the
 * element converters keep out of line. An object form is first unwrapped to its kydata string and
 * then goes through the same text match, so both notations accept the same spellings.
 */
#include "veltrajson/frontend/detail/special_floats.hpp"

#include <stdexcept>

namespace veltra_json::detail {

SpecialFloat special_float_from_string(const std::string& text) {
  // The match is exact and case-sensitive: "nan", "+Inf" or "Infinity" end at the throw below.
  if (text == "NaN") return SpecialFloat::nan;
  if (text == "-Inf") return SpecialFloat::negative_inf;
  if (text == "Inf") return SpecialFloat::inf;
  throw std::runtime_error("String \"" + text + "\" is not a valid value for a numeric array");
}

SpecialFloat special_float_from_object(const json::Object& object) {
  const auto it = object.find("kydata");
  if (it == object.end()) throw std::runtime_error("kydata field not found");
  const std::string* text = it->second.get_if<std::string>();
  if (text == nullptr) {
    throw std::runtime_error("Expected a data inside special float objects to be a string");
  }
  return special_float_from_string(*text);
}

const char* special_float_text(SpecialFloat special) noexcept {
  return special == SpecialFloat::nan ? "NaN" : special == SpecialFloat::inf ? "Inf" : "-Inf";
}

}  // namespace veltra_json::detail

// The element converters' failures live here too, out of line.
#include "json/serialize.hpp"
#include "veltrajson/frontend/detail/element_converters.hpp"

namespace veltra_json::detail {

void throw_not_integral(double value) {
  throw std::runtime_error(json::serialize(json::Value(value)) + " is not a integral value");
}

void throw_mixed_data_types() { throw std::runtime_error("Array has mixed data types"); }

}  // namespace veltra_json::detail
