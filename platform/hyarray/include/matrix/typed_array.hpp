// Typed, non-owning views over the data of dense host arrays, so that host
// functions read and write elements as C++ values instead of void pointers.
//
// A view borrows the array; the array outlives the view, and a view is
// valid only until the array's data or shape changes. `typed_array<T>`
// writes, `typed_array<const T>` only reads (and takes a const array).
// Thread safety: as for the array it views.
//
//   matrix::typed_array<double> a(array);       // a double array
//   for (std::size_t i = 0; i < a.size(); ++i) a[i] *= 2;
//   double corner = a(a.rows() - 1, a.cols() - 1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "hyarray/hyArray.hpp"
#include "matrix/detail/reject.hpp"

namespace matrix {

// Element type of each data class, and the class of each element type.
template <class T>
struct class_id_of;
template <> struct class_id_of<double> { static constexpr hyClassID value = hyDOUBLE_CLASS; };
template <> struct class_id_of<float> { static constexpr hyClassID value = hySINGLE_CLASS; };
template <> struct class_id_of<std::int8_t> { static constexpr hyClassID value = hyINT8_CLASS; };
template <> struct class_id_of<std::uint8_t> { static constexpr hyClassID value = hyUINT8_CLASS; };
template <> struct class_id_of<std::int16_t> { static constexpr hyClassID value = hyINT16_CLASS; };
template <> struct class_id_of<std::uint16_t> { static constexpr hyClassID value = hyUINT16_CLASS; };
template <> struct class_id_of<std::int32_t> { static constexpr hyClassID value = hyINT32_CLASS; };
template <> struct class_id_of<std::uint32_t> { static constexpr hyClassID value = hyUINT32_CLASS; };
template <> struct class_id_of<std::int64_t> { static constexpr hyClassID value = hyINT64_CLASS; };
template <> struct class_id_of<std::uint64_t> { static constexpr hyClassID value = hyUINT64_CLASS; };
template <> struct class_id_of<hyLogical> { static constexpr hyClassID value = hyLOGICAL_CLASS; };
template <> struct class_id_of<hyChar> { static constexpr hyClassID value = hyCHAR_CLASS; };
template <class T>
inline constexpr hyClassID class_id_of_v = class_id_of<std::remove_const_t<T>>::value;

// View of the elements of one dense array of the class of T, in storage
// (column-major) order.
template <class T>
class typed_array {
 public:
  using value_type = std::remove_const_t<T>;
  using element_type = T;
  using array_pointer = std::conditional_t<std::is_const_v<T>, const hyArray*, hyArray*>;
  using iterator = typename std::span<T>::iterator;

  // Views `array`.
  // Throws: matrix::array_refused (a std::invalid_argument naming `array`)
  // for a null array, an array of another class (naming both classes) or a
  // sparse one.
  explicit typed_array(array_pointer array) : array_(array) {
    if (array == nullptr) detail::rejectArrayShape(nullptr, "no array to view");
    if (hyGetClassID(array) != class_id_of_v<T>) {
      detail::rejectArrayClass(array, class_id_of_v<T>);
    }
    if (hyIsSparse(array)) {
      detail::rejectArrayShape(array, "no dense view of a sparse array");
    }
    const std::size_t n = hyGetNumberOfElements(array);
    real_ = std::span<T>(static_cast<T*>(hyGetData(array)), n);
    if (hyIsComplex(array)) imag_ = std::span<T>(static_cast<T*>(hyGetImagData(array)), n);
  }

  array_pointer array() const noexcept { return array_; }

  std::size_t size() const noexcept { return real_.size(); }
  bool empty() const noexcept { return real_.empty(); }
  bool is_complex() const noexcept { return imag_.data() != nullptr; }

  // Real parts (all elements of a real array), and imaginary parts (empty
  // for a real array).
  std::span<T> data() const noexcept { return real_; }
  std::span<T> real() const noexcept { return real_; }
  std::span<T> imag() const noexcept { return imag_; }

  // Element at linear index `i`. Requires: i < size().
  T& operator[](std::size_t i) const noexcept { return real_[i]; }
  // Element at row `row`, column `col` (over the columns of hyGetN).
  // Requires: row < rows(), col < cols().
  T& operator()(std::size_t row, std::size_t col) const noexcept {
    return real_[row + col * rows()];
  }
  // Element at linear index `i`. Throws: std::out_of_range when i >= size().
  T& at(std::size_t i) const {
    if (i >= real_.size()) throw std::out_of_range("typed_array index out of range");
    return real_[i];
  }

  iterator begin() const noexcept { return real_.begin(); }
  iterator end() const noexcept { return real_.end(); }

  std::span<const std::size_t> dims() const noexcept {
    return {hyGetDimensions(array_), hyGetNumberOfDimensions(array_)};
  }
  std::size_t rows() const noexcept { return hyGetM(array_); }
  std::size_t cols() const noexcept { return hyGetN(array_); }

 private:
  array_pointer array_;
  std::span<T> real_;
  std::span<T> imag_;
};

}  // namespace matrix
