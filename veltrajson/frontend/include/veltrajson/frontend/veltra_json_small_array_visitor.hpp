// Conversion of nested JSON arrays into a double or logical host array.
//
// The dimensions are the sizes met by descending into the first element at
// every level, outermost first: [1,2,3] is 3-by-1, [[1,2,3]] 1-by-3,
// [[1,2],[3,4],[5,6]] 3-by-2 (element (i, j) is outer[i][j]); [] and any
// array whose first-element descent meets an empty array are 0-by-0. The
// first leaf gives the class: a number or an object double, a boolean
// logical. Every array at one depth must have the same size and every leaf
// must lie at the same depth.
//
// Ownership: borrows the outer JSON array for its own lifetime; the array it
// builds goes to the caller. Thread safety: one thread at a time; creates
// host arrays (see json_value_to_veltra_visitor.hpp).
#pragma once

#include <cstddef>
#include <vector>

#include "json/Value.hpp"
#include "veltrajson/frontend/detail/to_hyArray_visitor.hpp"
#include "veltrajson/frontend/detail/types.hpp"

namespace veltra_json {

template <class Target>
class veltra_json_small_array_visitor {
 public:
  using owner_type = typename Target::owner_type;

  // What the descent into first elements found: the type (double or
  // logical) and the sizes met, outermost first, ending with a 0 when the
  // descent met an empty array.
  struct Analysis {
    detail::VeltraType type = detail::VeltraType::double_type;
    std::vector<std::size_t> sizes;
  };

  // Analyses `outer`, reading only the first element at each level.
  // Throws: std::runtime_error "Array has an unsupported type" when the
  // first leaf is neither a number, an object nor a boolean; std::bad_alloc.
  explicit veltra_json_small_array_visitor(const json::Array& outer);

  const Analysis& analysis() const noexcept { return analysis_; }

  // Checks the whole structure against the analysis, creates the array and
  // fills it in column-major order.
  // Throws: std::runtime_error "Array does not have consistent sizes",
  // "Array does not have consistent depths", "Array has mixed data types"
  // (a non-boolean leaf in a logical array), the "invalid conversion: <type>
  // to double" text (a leaf of a double array that is neither a number nor
  // an object) or a special-float text; std::bad_alloc.
  owner_type operator()() const;

 private:
  void check_consistency() const;
  // Creates and fills the array. Requires: a consistent structure, or one
  // level of nesting.
  owner_type build() const;

  const json::Array& outer_;
  Analysis analysis_;
};

extern template class veltra_json_small_array_visitor<detail::to_hyArray_visitor>;

}  // namespace veltra_json
