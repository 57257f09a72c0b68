// Conversion of one large form ({"kytype", "kysize", "kydata" and, for the
// numeric types, "kycomplex"}) into a host array, with one operation per
// array type, chosen by detail::dispatch_on_VeltraType.
//
// Data is checked against the dimensions before the array is created, so
// that a small text cannot make the host reserve memory for a large array
// that is refused anyway; elements are then converted and written straight
// into the new array, one at a time. The texts and their order are those of
// a conversion that creates the array first.
//
// Ownership: borrows the form, its data and the element converter for its
// own lifetime; the array it builds goes to the caller. Thread safety: one
// thread at a time; creates host arrays (see
// json_value_to_veltra_visitor.hpp).
#pragma once

#include <cstddef>
#include <vector>

#include "json/Value.hpp"
#include "veltrajson/frontend/detail/to_hyArray_visitor.hpp"
#include "veltrajson/frontend/detail/types.hpp"

namespace veltra_json {

template <class Target>
class json_value_to_veltra_visitor;

template <class Target>
class veltra_json_large_format_visitor {
 public:
  using owner_type = typename Target::owner_type;

  // `form` is the large form's object, `data` its "kydata" member, `dims`
  // the dimensions read from "kysize", `elements` the converter of cell
  // elements and struct fields, and `depth` the nesting level of the form
  // (0 for an input).
  veltra_json_large_format_visitor(const json::Object& form, const json::Value& data,
                                   std::vector<std::size_t> dims,
                                   const json_value_to_veltra_visitor<Target>& elements,
                                   std::size_t depth);

  // Builds the array of type `type`.
  // Throws: the texts of the form's rules ("kydata of <type> type must be a
  // array", "Data size does not match kysize specified", "Complex data is
  // incomplete", "Unsupported type: Enum arrays", ...), the element
  // converters' failures, std::runtime_error "kydata for char arrays holds
  // more characters than kysize specified" for char text longer than the
  // array, std::runtime_error "invalid VeltraType" for a value outside the
  // type table, std::bad_alloc.
  owner_type visit(detail::VeltraType type) const;

  // The operation of one type; dispatch_on_VeltraType calls these.
  template <detail::VeltraType T>
  owner_type operator()(detail::veltra_type_constant<T>) const;

 private:
  template <detail::VeltraType T>
  owner_type numeric() const;
  owner_type logical() const;
  owner_type text() const;
  owner_type cell() const;
  owner_type structure() const;

  const json::Object& form_;
  const json::Value& data_;
  std::vector<std::size_t> dims_;
  const json_value_to_veltra_visitor<Target>& elements_;
  std::size_t depth_;
};

extern template class veltra_json_large_format_visitor<detail::to_hyArray_visitor>;

}  // namespace veltra_json
