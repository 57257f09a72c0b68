/*
 * Shape handling of the array header and the public creation, copy and destroy functions, which
 * mostly fix a class or dimension list and forward to Access. A shape is either settled in the
 * header or, after a reshape of borrowed real data, pending in the side record until
 * _complete_opaque_dimensions moves it over. The shape readers choose between the two by
 * dims_pending_. Failures come back as null or false, since these functions are noexcept.
 */
#include "hyarray/hyArray.hpp"

#include "hyArrayAccess.hpp"

#include <cstring>

#include "fl/i18n/codecvt.hpp"
#include "hyarray/hyArrayTesting.hpp"

using hyarray::detail::Access;
using hyarray::detail::DataBlock;

// ------------------------------------------------------------ hyArray members

// A header of 56 bytes takes one 64-byte block of the C library's allocator.
static_assert(sizeof(hyArray) <= 56, "keep the array header small");


// For a sparse array this is the last column offset, the number of stored values, not rows times
// columns: with three columns and jc = {0, 2, 2, 5} the result is jc[3] = 5. A valueless class
// counts as one element.
std::size_t hyArray::get_number_of_contained_elements() const noexcept {
  if (hyarray::detail::is_container_class(class_id_)) return slots_ ? slots_->values.size() : 0;
  if (sparse_) {
    const hyIndex* jc = Access::jc(this);
    return jc ? jc[dims_[1]] : 0;
  }
  if (hyarray::detail::is_valueless_class(class_id_)) return 1;
  return number_of_elements_;
}

// While a shape is pending, ndim_ and dims_ still hold the previous one, so this and dimensions()
// must switch on the same flag to agree.
std::size_t hyArray::number_of_dimensions() const noexcept {
  return dims_pending_ ? extra_->pending.size() : ndim_;
}

const std::size_t* hyArray::dimensions() const noexcept {
  return dims_pending_ ? extra_->pending.data() : Access::settled_dims(*this);
}

// Makes the pending shape the settled one; a second call does nothing. The first two extents
// always sit in dims_, and the full list is kept in extra_->dims only above two dimensions:
// pending {2, 3, 4} gives dims_ = {2, 3} and ndim_ = 3. The pending list must have at least two
// entries.
void hyArray::_complete_opaque_dimensions() noexcept {
  if (!dims_pending_) return;
  std::vector<std::size_t>& pending = extra_->pending;
  if (pending.size() <= 2) {
    dims_[0] = pending[0];
    dims_[1] = pending[1];
    extra_->dims.clear();
    ndim_ = 2;
  } else {
    // Swapping rather than copying needs no allocation, so this step cannot fail inside a noexcept
    // function. The old list lands in pending and is cleared below.
    extra_->dims.swap(pending);
    dims_[0] = extra_->dims[0];
    dims_[1] = extra_->dims[1];
    ndim_ = static_cast<std::uint32_t>(extra_->dims.size());
  }
  pending.clear();
  dims_pending_ = false;
}

// Changes the shape without reallocating dense or sparse values; each kind of storage has its own
// limits on what it accepts. An exception, such as a failed allocation for the dimension list,
// becomes false.
bool hyArray::set_dimensions(const std::size_t* dims, std::size_t ndim) noexcept {
  using namespace hyarray::detail;
  try {
    std::size_t count = 0;
    if (!count_elements(dims, ndim, count)) return false;
    if (sparse_) {
      // Two dimensions (after padding) and the same number of columns.
      if (ndim > 2 || (ndim == 2 ? dims[1] : 1) != dims_[1]) return false;
      // Only the row count may change, since jc is indexed by column. A missing extent counts as
      // 1, so the list {5} fits only a one-column array.
      dims_[0] = ndim > 0 ? dims[0] : 1;
      number_of_elements_ = count;
      return true;
    }
    if (is_container_class(class_id_)) return Access::resize_slots(*this, dims, ndim, count);
    if (is_valueless_class(class_id_)) {
      // There is exactly one element, so only shapes with product 1 pass, such as 1x1x1.
      if (count != 1) return false;
      Access::settle(*this, dims, ndim);
      return true;
    }
    if (!data_) return false;
    const bool imag_present = data_->imag != nullptr;
    // The limit is the block's capacity, not the current element count: with room for 6, both 1x4
    // and 2x3 pass and 7x1 is refused. An imaginary part must have the room too.
    if (count > data_->real_capacity || (imag_present && count > data_->imag_capacity)) {
      return false;
    }
    // For borrowed real data the shape is only recorded as pending; dimensions() reports it at
    // once, while dims_ keeps the old extents until it is settled.
    if (data_->real_borrowed) {
      Access::extra(*this).pending = padded_dims(dims, ndim);
      dims_pending_ = true;
    } else {
      Access::settle(*this, dims, ndim);
      // Drops a shape left pending by an earlier call, which the one just settled replaces.
      if (extra_) extra_->pending.clear();
      dims_pending_ = false;
    }
    // Updated for a pending shape as well, and only after the steps that may throw, so a failure
    // there leaves the count unchanged.
    number_of_elements_ = count;
    return true;
  } catch (...) {
    return false;
  }
}

// The flag alone is not enough; an imaginary part must also be present.
bool hyArray::is_complex() const noexcept {
  const DataBlock* d = Access::block(this);
  return complex_ && d && d->imag;
}

bool hyArray::is_data_borrowed() const noexcept {
  const DataBlock* d = Access::block(this);
  return d && (d->real_borrowed || d->imag_borrowed);
}

// ------------------------------------------------------------------ creation

hyArray* hyCreateNumericArray(std::size_t ndim, const std::size_t* dims, hyClassID class_id,
                              hyComplexity complexity) noexcept {
  return Access::create_dense(dims, ndim, class_id, complexity);
}

hyArray* hyCreateNumericMatrix(std::size_t m, std::size_t n, hyClassID class_id,
                               hyComplexity complexity) noexcept {
  const std::size_t dims[2] = {m, n};
  return Access::create_dense(dims, 2, class_id, complexity);
}

hyArray* hyCreateCharArray(std::size_t ndim, const std::size_t* dims) noexcept {
  return Access::create_dense(dims, ndim, hyCHAR_CLASS, hyREAL);
}

hyArray* hyCreateLogicalMatrix(std::size_t m, std::size_t n) noexcept {
  return hyCreateNumericMatrix(m, n, hyLOGICAL_CLASS, hyREAL);
}

hyArray* hyCreateLogicalScalar(bool value) noexcept {
  hyArray* a = hyCreateLogicalMatrix(1, 1);
  if (a) *static_cast<hyLogical*>(hyGetData(a)) = value;
  return a;
}

hyArray* hyCreateDoubleMatrix(std::size_t m, std::size_t n, hyComplexity complexity) noexcept {
  return hyCreateNumericMatrix(m, n, hyDOUBLE_CLASS, complexity);
}

hyArray* hyCreateDoubleScalar(double value) noexcept {
  hyArray* a = hyCreateDoubleMatrix(1, 1, hyREAL);
  if (a) *static_cast<double*>(hyGetData(a)) = value;
  return a;
}

// The row has one column per UTF-16 code unit, so a character outside the basic plane takes two.
// Empty text gives a 1x0 array and skips the copy.
hyArray* hyCreateString(const char* text) noexcept {
  if (!text) return nullptr;
  try {
    fl::ustring units;
    fl::i18n::utf8_to_utf16(text, units);
    hyArray* a = hyCreateNumericMatrix(1, units.size(), hyCHAR_CLASS, hyREAL);
    if (a && !units.empty()) {
      std::memcpy(hyGetData(a), units.data(), units.size() * sizeof(hyChar));
    }
    return a;
  } catch (...) {
    // The conversion may throw when memory runs out, and an exception leaving a noexcept function
    // would end the process.
    return nullptr;
  }
}

hyArray* hyCreateCellArray(std::size_t ndim, const std::size_t* dims) noexcept {
  return Access::create_slots(dims, ndim, hyCELL_CLASS, 0, nullptr);
}

hyArray* hyCreateCellMatrix(std::size_t m, std::size_t n) noexcept {
  const std::size_t dims[2] = {m, n};
  return hyCreateCellArray(2, dims);
}

hyArray* hyCreateStructArray(std::size_t ndim, const std::size_t* dims, std::size_t nfields,
                             const char* const* names) noexcept {
  return Access::create_slots(dims, ndim, hySTRUCT_CLASS, nfields, names);
}

hyArray* hyCreateStructMatrix(std::size_t m, std::size_t n, std::size_t nfields,
                              const char* const* names) noexcept {
  const std::size_t dims[2] = {m, n};
  return hyCreateStructArray(2, dims, nfields, names);
}

hyArray* hyCreateSparse(std::size_t m, std::size_t n, std::size_t nzmax,
                        hyComplexity complexity) noexcept {
  return Access::create_sparse(m, n, nzmax, hyDOUBLE_CLASS, complexity);
}

hyArray* hyCreateSparseLogicalMatrix(std::size_t m, std::size_t n, std::size_t nzmax) noexcept {
  return Access::create_sparse(m, n, nzmax, hyLOGICAL_CLASS, hyREAL);
}

hyArray* hyCreateFunctionHandle(const char* function_name) noexcept {
  return Access::create_valueless(hyFUNCTION_CLASS, function_name);
}

hyArray* hyCreateOpaque() noexcept { return Access::create_valueless(hyOPAQUE_CLASS, nullptr); }

hyArray* hyCreateClassObject(const char* class_name) noexcept {
  return Access::create_valueless(hyOBJECT_CLASS, class_name);
}

// -------------------------------------------------------------------- copies

hyArray* hyDuplicateArray(const hyArray* array) noexcept { return Access::duplicate(array); }

hyArray* hyCreateSharedDataCopy(const hyArray* array) noexcept {
  return Access::shared_copy(array);
}

void hyDestroyArray(hyArray* array) noexcept { Access::destroy(array); }


// ------------------------------------------------------------------- testing

namespace hyarray::testing {

// The exchange saves the old setting and installs the new one in a single atomic step. The
// destructor puts the saved value back whatever was used up meanwhile: if 5 creations were left
// when an inner guard began, 5 are left after it, so guards must end in reverse order.
ScopedCreationFailure::ScopedCreationFailure(std::size_t successes) noexcept
    : previous_(detail::creations_left.exchange(static_cast<long long>(successes))) {}

ScopedCreationFailure::~ScopedCreationFailure() { detail::creations_left.store(previous_); }

}  // namespace hyarray::testing
