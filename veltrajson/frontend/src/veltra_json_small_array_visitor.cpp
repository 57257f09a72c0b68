#include "veltrajson/frontend/veltra_json_small_array_visitor.hpp"

#include <algorithm>
#include <stdexcept>

#include "veltrajson/frontend/detail/element_converters.hpp"
#include "veltrajson/frontend/detail/failure_steps.hpp"

namespace veltra_json {
namespace {

using detail::FailurePath;

[[noreturn]] void throw_inconsistent_sizes() {
  throw std::runtime_error("Array does not have consistent sizes");
}
[[noreturn]] void throw_inconsistent_depths() {
  throw std::runtime_error("Array does not have consistent depths");
}

// Converts the leaf at `index` (one entry per level), recording the steps
// to it and what the small form holds when it fails.
template <class Convert>
auto convert_leaf(Convert& convert, const json::Value& leaf, const std::size_t* index,
                  std::size_t levels) {
  try {
    return convert(leaf);
  } catch (...) {
    FailurePath::note(detail::small_form_note);
    for (std::size_t level = levels; level-- > 0;) FailurePath::step_index(index[level]);
    throw;
  }
}

// Writes the leaves of `outer`, whose consistency has been checked against
// `sizes`, to `out` in column-major order (the first index, which selects
// within the outermost array, runs fastest).
template <class E, class Convert>
void fill(const json::Array& outer, const std::vector<std::size_t>& sizes, E* out,
          Convert convert) {
  const std::size_t levels = sizes.size();
  if (levels == 1) {
    for (std::size_t i = 0; i < outer.size(); ++i) out[i] = convert_leaf(convert, outer[i], &i, 1);
    return;
  }
  if (levels == 2) {
    const std::size_t rows = sizes[0];
    const std::size_t cols = sizes[1];
    // The rows are separate JSON arrays and the columns are contiguous in
    // the output: take the rows a band at a time, so that both the reads
    // and the writes stay within a few cache lines. This converts leaves
    // out of column-major order; should a leaf fail, the ordered fill below
    // runs again to report the first failure in that order.
    constexpr std::size_t band = 8;
    try {
      for (std::size_t i0 = 0; i0 < rows; i0 += band) {
        const std::size_t i1 = std::min(rows, i0 + band);
        const json::Value* row[band];
        for (std::size_t i = i0; i < i1; ++i) row[i - i0] = outer[i].as_array().data();
        for (std::size_t j = 0; j < cols; ++j) {
          E* column = out + j * rows;
          for (std::size_t i = i0; i < i1; ++i) column[i] = convert(row[i - i0][j]);
        }
      }
      return;
    } catch (const std::exception&) {
    }
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t index[2] = {i, j};
        *out++ = convert_leaf(convert, outer[i].as_array()[j], index, 2);
      }
    }
    return;
  }
  std::vector<std::size_t> index(levels, 0);
  for (;;) {
    const json::Array* array = &outer;
    for (std::size_t level = 0; level + 1 < levels; ++level) {
      array = &(*array)[index[level]].as_array();
    }
    *out++ = convert_leaf(convert, (*array)[index[levels - 1]], index.data(), levels);
    std::size_t level = 0;
    while (level < levels && ++index[level] == sizes[level]) index[level++] = 0;
    if (level == levels) return;
  }
}

}  // namespace

template <class Target>
veltra_json_small_array_visitor<Target>::veltra_json_small_array_visitor(const json::Array& outer)
    : outer_(outer) {
  const json::Array* array = &outer;
  for (;;) {
    analysis_.sizes.push_back(array->size());
    if (array->empty()) {
      analysis_.type = detail::VeltraType::double_type;
      return;
    }
    const json::Value& first = array->front();
    if (const json::Array* inner = first.get_if<json::Array>()) {
      array = inner;
      continue;
    }
    if (first.is<double>() || first.is<json::Object>()) {
      analysis_.type = detail::VeltraType::double_type;
    } else if (first.is<bool>()) {
      analysis_.type = detail::VeltraType::logical_type;
    } else {
      FailurePath::note(detail::small_form_note);
      for (std::size_t level = 0; level < analysis_.sizes.size(); ++level) FailurePath::step_index(0);
      throw std::runtime_error("Array has an unsupported type");
    }
    return;
  }
}

// Walks every level without recursion, holding one frame per level: arrays
// above the last level must hold arrays of the recorded size, arrays at the
// last level must hold leaves.
template <class Target>
void veltra_json_small_array_visitor<Target>::check_consistency() const {
  const std::vector<std::size_t>& sizes = analysis_.sizes;
  const std::size_t levels = sizes.size();
  struct Frame {
    const json::Array* array;
    std::size_t next;
  };
  std::vector<Frame> stack;
  stack.reserve(levels);
  stack.push_back(Frame{&outer_, 0});
  // Where the walk is, for a failure: the element just taken at each level.
  const auto here = [&stack](const std::string& note) {
    FailurePath::note(note);
    for (std::size_t level = stack.size(); level-- > 0;) FailurePath::step_index(stack[level].next - 1);
  };
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.array->size()) {
      stack.pop_back();
      continue;
    }
    const json::Value& element = (*top.array)[top.next++];
    const json::Array* inner = element.get_if<json::Array>();
    const std::size_t depth = stack.size() - 1;
    if (depth + 1 < levels) {
      if (inner == nullptr) {
        here("expected an array here, as the first element at this depth is");
        throw_inconsistent_depths();
      }
      if (inner->size() != sizes[depth + 1]) {
        here("expected " + std::to_string(sizes[depth + 1]) + " elements, as the first array at this depth has; this one has " +
             std::to_string(inner->size()));
        throw_inconsistent_sizes();
      }
      stack.push_back(Frame{inner, 0});
    } else if (inner != nullptr) {
      here("expected a number or a boolean here, as the first element at this depth is");
      throw_inconsistent_depths();
    }
  }
}

template <class Target>
typename veltra_json_small_array_visitor<Target>::owner_type
veltra_json_small_array_visitor<Target>::operator()() const {
  const std::vector<std::size_t>& sizes = analysis_.sizes;
  if (sizes.size() == 1) {
    // One level, the common long vector: the fill cannot leave the outer
    // array, so it runs without a walk of its own first. A leaf that is an
    // array fails its conversion; whatever fails, the walk then reports the
    // failure it would have reported before the fill.
    const std::size_t mark = FailurePath::mark();
    try {
      return build();
    } catch (...) {
      // A failure the walk finds earlier replaces the one recorded here.
      const std::size_t built = FailurePath::mark();
      try {
        check_consistency();
      } catch (...) {
        FailurePath::erase(mark, built);
        throw;
      }
      throw;
    }
  }
  check_consistency();
  return build();
}

template <class Target>
typename veltra_json_small_array_visitor<Target>::owner_type
veltra_json_small_array_visitor<Target>::build() const {
  const std::vector<std::size_t>& sizes = analysis_.sizes;
  std::vector<std::size_t> dims;
  if (sizes.back() == 0) {
    dims = {0, 0};
  } else if (sizes.size() == 1) {
    dims = {sizes[0], 1};
  } else {
    dims = sizes;
  }
  if (analysis_.type == detail::VeltraType::logical_type) {
    owner_type array = Target::create_numeric(dims, hyLOGICAL_CLASS, hyREAL);
    if (sizes.back() != 0) {
      fill(outer_, sizes, static_cast<hyLogical*>(hyGetData(array.get())),
           detail::nested_logical_element);
    }
    return array;
  }
  owner_type array = Target::create_numeric(dims, hyDOUBLE_CLASS, hyREAL);
  if (sizes.back() != 0) {
    fill(outer_, sizes, static_cast<double*>(hyGetData(array.get())),
         [](const json::Value& leaf) {
           return detail::floating_element<double>(leaf,
                                                   detail::SpecialFloatNotation::object_only);
         });
  }
  return array;
}

template class veltra_json_small_array_visitor<detail::to_hyArray_visitor>;

}  // namespace veltra_json
