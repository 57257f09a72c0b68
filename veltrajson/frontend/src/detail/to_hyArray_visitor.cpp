#include "veltrajson/frontend/detail/to_hyArray_visitor.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include "matrix/detail/create.hpp"

#include <boost/container/small_vector.hpp>

namespace veltra_json::detail {
namespace {

to_hyArray_visitor::owner_type checked(hyArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  return to_hyArray_visitor::owner_type(array);
}

}  // namespace

to_hyArray_visitor::owner_type to_hyArray_visitor::create_numeric(
    std::span<const std::size_t> dims, hyClassID class_id, hyComplexity complexity) {
  return checked(matrix::detail::create_numeric(dims.size(), dims.data(), class_id, complexity, 0,
                                                nullptr));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_double_scalar(double value) {
  return checked(hyCreateDoubleScalar(value));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_logical_scalar(bool value) {
  return checked(hyCreateLogicalScalar(value));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_cell(
    std::span<const std::size_t> dims) {
  return checked(hyCreateCellArray(dims.size(), dims.data()));
}

to_hyArray_visitor::owner_type to_hyArray_visitor::create_struct(
    std::span<const std::size_t> dims, std::span<const std::string* const> names) {
  // Most structs have a few fields: their names stay on the stack.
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
