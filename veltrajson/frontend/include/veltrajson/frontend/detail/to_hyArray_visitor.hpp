// The target policy of the JSON-to-host-array visitors: every visit produces
// a new host array. The policy creates the arrays (a creation that returns
// no array becomes std::bad_alloc), holds each under construction in a sole
// owner, so that a failure anywhere destroys it, and hands finished arrays
// out. Before each creation it charges the array's estimated cost to the
// calling thread's orv::util::memory::InputBudget: an array the budget
// cannot take is refused with std::runtime_error
// InputBudget::refusal_text (and a note on the thread's FailurePath)
// instead of being created.
//
// Stateless; any thread may call it where host arrays may be created.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"

namespace veltra_json::detail {

struct to_hyArray_visitor {
  // What a top-level visit returns: a new array that the caller owns.
  using result_type = hyArray*;
  // What a visit holds while it builds, and what element visits return.
  using owner_type = matrix::array_ptr;

  // A zeroed numeric, logical or char array of `dims`.
  // Throws: std::bad_alloc when the host array library returns no array.
  static owner_type create_numeric(std::span<const std::size_t> dims, hyClassID class_id,
                                   hyComplexity complexity);
  // A 1-by-1 real double or logical array holding `value`.
  static owner_type create_double_scalar(double value);
  static owner_type create_logical_scalar(bool value);
  // A cell array of `dims` with every element unset.
  static owner_type create_cell(std::span<const std::size_t> dims);
  // A struct array of `dims` with the fields `names`, in that order, every
  // value unset.
  // Throws: std::runtime_error "Invalid field name: it holds a NUL character"
  // for a name the host cannot hold; std::bad_alloc.
  static owner_type create_struct(std::span<const std::size_t> dims,
                                  std::span<const std::string* const> names);

  // Stores `value` as element `index` of the cell `cell`, or as field
  // `field` of element `element` of the struct `array`; the array owns it
  // afterwards.
  // Requires: the index is in range.
  static void set_cell(hyArray* cell, std::size_t index, owner_type value) noexcept;
  static void set_field(hyArray* array, std::size_t element, std::size_t field,
                        owner_type value) noexcept;

  // Hands a finished top-level array to the caller, adopted through
  // matrix::from_veltra on the way.
  static result_type finish(owner_type array) noexcept;
};

}  // namespace veltra_json::detail
