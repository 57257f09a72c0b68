#include "veltrajson/frontend/detail/to_hyArray_visitor.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include "matrix/detail/create.hpp"
#include "orv/util/memory/InputBudget.hpp"

#include <boost/container/small_vector.hpp>

namespace veltra_json::detail {
namespace {

using orv::util::memory::InputBudget;

to_hyArray_visitor::owner_type checked(hyArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  return to_hyArray_visitor::owner_type(array);
}

// The number of elements of `dims`; the largest size when it overflows,
// which no budget admits.
std::size_t element_count(std::span<const std::size_t> dims) noexcept {
  std::size_t product = 1;
  for (std::size_t d : dims) {
    if (d == 0) return 0;
    if (__builtin_mul_overflow(product, d, &product)) product = SIZE_MAX;
  }
  return product;
}

// Charges an array of `class_id` and `dims` with `parts` buffers of
// `element_bytes` per element and `extra` bytes to the input budget.
// Throws: std::runtime_error when it does not fit.
void charge(hyClassID class_id, std::span<const std::size_t> dims, std::size_t element_bytes,
            std::size_t parts = 1, std::size_t extra = 0) {
  InputBudget::require_array<std::runtime_error>(
      InputBudget::array_bytes(element_count(dims), element_bytes, parts, dims.size(), extra),
      hyGetClassNameOf(class_id), dims);
}

}  // namespace

to_hyArray_visitor::owner_type to_hyArray_visitor::create_numeric(
    std::span<const std::size_t> dims, hyClassID class_id, hyComplexity complexity) {
  charge(class_id, dims, hyGetElementSizeOf(class_id), complexity == hyCOMPLEX ? 2 : 1);
  return checked(matrix::detail::create_numeric(dims.size(), dims.data(), class_id, complexity, 0,
                                                nullptr));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_double_scalar(double value) {
  constexpr std::size_t scalar[2] = {1, 1};
  charge(hyDOUBLE_CLASS, scalar, sizeof(double));
  return checked(hyCreateDoubleScalar(value));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_logical_scalar(bool value) {
  constexpr std::size_t scalar[2] = {1, 1};
  charge(hyLOGICAL_CLASS, scalar, sizeof(hyLogical));
  return checked(hyCreateLogicalScalar(value));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_cell(
    std::span<const std::size_t> dims) {
  charge(hyCELL_CLASS, dims, sizeof(hyArray*));
  return checked(hyCreateCellArray(dims.size(), dims.data()));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_struct(
    std::span<const std::size_t> dims, std::span<const std::string* const> names) {
  // Most structs have a few fields: their names stay on the stack.
  // A slot per element and field, and each name with its terminating NUL
  // and its place in the host's list of names.
  std::size_t name_bytes = 0;
  for (const std::string* name : names) name_bytes += name->size() + 1 + sizeof(std::size_t);
  charge(hySTRUCT_CLASS, dims, names.size() * sizeof(hyArray*), 1, name_bytes);
  boost::container::small_vector<const char*, 8> c_names;
  c_names.reserve(names.size());
  for (const std::string* name : names) {
    // The host holds field names as C strings: an embedded NUL would cut the
    // name short and could make two fields one.
    if (std::memchr(name->data(), '\0', name->size()) != nullptr) {
      throw std::runtime_error("Invalid field name: it holds a NUL character");
    }
    c_names.push_back(name->c_str());
  }
  return checked(hyCreateStructArray(dims.size(), dims.data(), c_names.size(), c_names.data()));
}

void to_hyArray_visitor::set_cell(hyArray* cell, std::size_t index, owner_type value) noexcept {
  if (hySetCell(cell, index, value.get())) value.release();
}

void to_hyArray_visitor::set_field(hyArray* array, std::size_t element, std::size_t field,
                                   owner_type value) noexcept {
  if (hySetFieldByNumber(array, element, field, value.get())) value.release();
}

to_hyArray_visitor::result_type to_hyArray_visitor::finish(owner_type array) noexcept {
  return matrix::from_veltra(array.release()).release();
}

}  // namespace veltra_json::detail
