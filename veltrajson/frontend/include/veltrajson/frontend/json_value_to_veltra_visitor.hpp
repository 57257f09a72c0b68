// Conversion of one parsed JSON value into one new host array, following the
// JSON forms of host arrays: numbers, booleans, strings, nested arrays, plain
// objects, special-float objects and large forms ({"kytype", "kysize",
// "kydata", ...}).
//
// json_value_to_veltra_visitor is the entry point and the element converter
// of cells, struct fields and plain objects; nested arrays go to
// veltra_json_small_array_visitor and large forms to
// veltra_json_large_format_visitor. All three are instantiated with the
// target policy detail::to_hyArray_visitor.
//
// Ownership: the array returned belongs to the caller; arrays under
// construction are held by sole owners, so a failure leaves nothing behind.
// Thread safety: a visitor holds only a text converter and may be shared;
// it creates host arrays, so call it only where the host allows that (under
// the host runtime's global lock, or where the caller already may).
#pragma once

#include <cstddef>
#include <string>

#include "fl/i18n/codecvt.hpp"
#include "json/Value.hpp"
#include "veltrajson/frontend/detail/to_hyArray_visitor.hpp"

namespace veltra_json {

// How deeply cells, structs and plain objects may nest in a value being
// converted (and cells and structs in an array being written, see
// hyArray_to_json): a container that is an input is level 1, a container
// inside it level 2, and so on. The text parser's own depth limit keeps every
// parsed request inside it; values built in code that go deeper are refused
// instead of exhausting the stack.
inline constexpr std::size_t max_array_nesting_depth = 512;

template <class Target>
class json_value_to_veltra_visitor {
 public:
  using result_type = typename Target::result_type;
  using owner_type = typename Target::owner_type;

  // Throws: std::bad_alloc.
  json_value_to_veltra_visitor();

  // Converts `value` as one input of a request: the new array, adopted
  // through matrix::from_veltra, which the caller owns.
  // Throws: std::runtime_error with the text of the rule the value breaks
  // ("Unsupported JSON Type: null", "Array does not have consistent sizes",
  // "Data size does not match kysize specified", ...);
  // boost::numeric::negative_overflow or positive_overflow for an integer
  // or single element out of range; std::runtime_error "Input exceeds the
  // memory budget of the request" when the calling thread's InputBudget
  // cannot take an array (before it is created); std::bad_alloc when an
  // array cannot be created. A failure records on the calling thread's
  // orv::util::text::FailurePath where inside `value` it is, in the notation
  // of the JSON text (".kydata[2]", ".name[0]"), and a note on what was
  // expected there where the text does not say it.
  result_type operator()(const json::Value& value) const;

  // The element converter: converts `value` found at nesting level
  // `depth` + 1 (0 for an input) without adopting it.
  // Throws: as operator(); std::runtime_error "JSON value nested too deeply:
  // more than 512 levels of cells and structs" past max_array_nesting_depth.
  owner_type convert(const json::Value& value, std::size_t depth) const;

  // The UTF-8 to UTF-16 converter used for strings and char data.
  const fl::i18n::codecvt_string_to_ustring& text_converter() const noexcept {
    return converter_;
  }

 private:
  owner_type visit_string(const std::string& text) const;
  owner_type visit_object(const json::Object& object, std::size_t depth) const;

  fl::i18n::codecvt_string_to_ustring converter_;
};

extern template class json_value_to_veltra_visitor<detail::to_hyArray_visitor>;

}  // namespace veltra_json
