#include "orv/matrix_util/VELTRA_Array_to_hyArray.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "matrix/detail/create.hpp"
#include "matrix/detail/hyDestroy_deleter.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/text/FailurePath.hpp"

namespace orv::matrix_util {
namespace {

using orv::in_veltra::VELTRA_Array;
using orv::in_veltra::VELTRA_Array_Sparse;
using KYType = orv::in_veltra::VELTRA_Array_KYType;
using Owned = std::unique_ptr<hyArray, matrix::detail::hyDestroy_deleter>;
using orv::util::memory::InputBudget;
using orv::util::text::FailurePath;

[[noreturn]] void size_mismatch() { throw std::invalid_argument("src and dst size mismatch"); }
[[noreturn]] void sparse_index_out_of_range() {
  throw std::invalid_argument("sparse index out of range");
}

// A host creation or copy result: null means the host ran out of memory.
Owned created(hyArray* array) {
  if (array == nullptr) throw std::bad_alloc();
  return Owned(array);
}

// The dimension list of a message and its element count. The count is the
// product of the nonzero entries (0 when any entry is 0), the same product
// the host checks, so that a list the host accepts never overflows here.
class Shape {
 public:
  explicit Shape(const VELTRA_Array& array)
      : dims_(array.dimension().begin(), array.dimension().end()) {
    bool has_zero = false;
    for (const std::size_t d : dims_) {
      if (d == 0) {
        has_zero = true;
      } else if (__builtin_mul_overflow(count_, d, &count_)) {
        overflows_ = true;
      }
    }
    if (has_zero) count_ = 0;
  }

  std::size_t ndim() const noexcept { return dims_.size(); }
  const std::size_t* dims() const noexcept { return dims_.data(); }
  std::size_t dim(std::size_t i) const noexcept { return dims_[i]; }

  // Throws "src and dst size mismatch" when the product does not fit: no
  // message can hold that many values.
  std::size_t count() const {
    if (overflows_) {
      FailurePath::note("the product of the dimensions does not fit in 64 bits");
      FailurePath::step(".dimension");
      size_mismatch();
    }
    return count_;
  }

 private:
  std::vector<std::size_t> dims_;
  std::size_t count_ = 1;
  bool overflows_ = false;
};

// Charges the input budget with a host array of `class_id` and `shape`
// holding `count` elements of `element_bytes` in each of `parts` buffers,
// plus `extra` bytes.
// Throws std::invalid_argument when it does not fit.
void charge(hyClassID class_id, const Shape& shape, std::size_t count, std::size_t element_bytes,
            std::size_t parts = 1, std::size_t extra = 0) {
  InputBudget::require_array<std::invalid_argument>(
      InputBudget::array_bytes(count, element_bytes, parts, shape.ndim(), extra), hyGetClassNameOf(class_id),
      {shape.dims(), shape.ndim()});
}

// Requires `expected` entries in the field at `field` (a step such as
// ".kydouble.elements"), which holds `actual`.
void require_count(std::size_t actual, std::size_t expected, const char* field) {
  if (actual == expected) return;
  FailurePath::note(std::string(field + 1) + " holds " + std::to_string(actual) + " where " +
                    std::to_string(expected) + " are needed");
  FailurePath::step(field);
  size_mismatch();
}

// Wire payload of each element type: its message, its extension, and the
// host class and element type it converts to.
template <KYType T>
struct Wire;

#define KYZOR_WIRE_TYPE(kytype, message, extension, host_class, host_element) \
  template <>                                                                 \
  struct Wire<VELTRA_Array::kytype> {                                         \
    using payload_type = orv::in_veltra::VELTRA_Array_##message;              \
    using host_type = host_element;                                           \
    static constexpr hyClassID class_id = host_class;                         \
    static const payload_type& payload(const VELTRA_Array& array) {           \
      return array.GetExtension(VELTRA_Array::extension);                     \
    }                                                                         \
    static constexpr const char* elements_field = "." #extension ".elements"; \
    static constexpr const char* imag_field = "." #extension ".imag_elements"; \
  };
KYZOR_WIRE_TYPE(UINT8, Uint8, uint8, hyUINT8_CLASS, std::uint8_t)
KYZOR_WIRE_TYPE(INT8, Int8, int8, hyINT8_CLASS, std::int8_t)
KYZOR_WIRE_TYPE(UINT16, Uint16, uint16, hyUINT16_CLASS, std::uint16_t)
KYZOR_WIRE_TYPE(INT16, Int16, int16, hyINT16_CLASS, std::int16_t)
KYZOR_WIRE_TYPE(UINT32, Uint32, uint32, hyUINT32_CLASS, std::uint32_t)
KYZOR_WIRE_TYPE(INT32, Int32, int32, hyINT32_CLASS, std::int32_t)
KYZOR_WIRE_TYPE(UINT64, Uint64, uint64, hyUINT64_CLASS, std::uint64_t)
KYZOR_WIRE_TYPE(INT64, Int64, int64, hyINT64_CLASS, std::int64_t)
KYZOR_WIRE_TYPE(SINGLE, Single, single, hySINGLE_CLASS, float)
KYZOR_WIRE_TYPE(DOUBLE, Double, kydouble, hyDOUBLE_CLASS, double)
KYZOR_WIRE_TYPE(LOGICAL, Logical, logical, hyLOGICAL_CLASS, hyLogical)
KYZOR_WIRE_TYPE(CHAR, Char, kychar, hyCHAR_CLASS, hyChar)
#undef KYZOR_WIRE_TYPE

// Calls `f` with std::integral_constant<KYType, type>.
// Throws std::invalid_argument "apply" for a value outside the enum.
template <class F>
decltype(auto) dispatch_on_KYType(KYType type, F&& f) {
  switch (type) {
#define KYZOR_KYTYPE_CASE(kytype) \
  case VELTRA_Array::kytype:      \
    return f(std::integral_constant<KYType, VELTRA_Array::kytype>{});
    KYZOR_KYTYPE_CASE(UINT8)
    KYZOR_KYTYPE_CASE(INT8)
    KYZOR_KYTYPE_CASE(UINT16)
    KYZOR_KYTYPE_CASE(INT16)
    KYZOR_KYTYPE_CASE(UINT32)
    KYZOR_KYTYPE_CASE(INT32)
    KYZOR_KYTYPE_CASE(UINT64)
    KYZOR_KYTYPE_CASE(INT64)
    KYZOR_KYTYPE_CASE(SINGLE)
    KYZOR_KYTYPE_CASE(DOUBLE)
    KYZOR_KYTYPE_CASE(LOGICAL)
    KYZOR_KYTYPE_CASE(CHAR)
    KYZOR_KYTYPE_CASE(STRUCT)
    KYZOR_KYTYPE_CASE(CELL)
    KYZOR_KYTYPE_CASE(SPARSE)
#undef KYZOR_KYTYPE_CASE
  }
  throw std::invalid_argument("apply");
}

// The element storage of a payload as the borrowing branch sees it.
struct Storage {
  const void* real = nullptr;
  std::size_t real_count = 0;
  const void* imag = nullptr;
  std::size_t imag_count = 0;
  bool complex = false;
};

template <class Payload>
Storage storage_of(const Payload& payload) {
  Storage s;
  if constexpr (std::is_same_v<Payload, orv::in_veltra::VELTRA_Array_Uint8> ||
                std::is_same_v<Payload, orv::in_veltra::VELTRA_Array_Int8>) {
    // Bytes: a present imag_elements, even an empty one, makes it complex.
    s.real = payload.elements().data();
    s.real_count = payload.elements().size();
    s.complex = payload.has_imag_elements();
    s.imag = payload.imag_elements().data();
    s.imag_count = payload.imag_elements().size();
  } else if constexpr (std::is_same_v<Payload, orv::in_veltra::VELTRA_Array_Logical>) {
    s.real = payload.elements().data();
    s.real_count = static_cast<std::size_t>(payload.elements_size());
  } else {
    s.real = payload.elements().data();
    s.real_count = static_cast<std::size_t>(payload.elements_size());
    s.complex = payload.imag_elements_size() > 0;
    s.imag = payload.imag_elements().data();
    s.imag_count = static_cast<std::size_t>(payload.imag_elements_size());
  }
  return s;
}

// Numeric and logical payloads at the host's width: the array borrows the
// message's storage. An array without elements has nothing to borrow and
// owns its (empty) buffers.
template <KYType T>
Owned borrow_payload(const VELTRA_Array& array, const Shape& shape) {
  using W = Wire<T>;
  static_assert(sizeof(typename W::host_type) ==
                sizeof(typename std::remove_cvref_t<decltype(W::payload(array).elements())>::value_type));
  const Storage s = storage_of(W::payload(array));
  const std::size_t count = shape.count();
  require_count(s.real_count, count, W::elements_field);
  if (s.complex) require_count(s.imag_count, count, W::imag_field);

  const hyComplexity complexity = s.complex ? hyCOMPLEX : hyREAL;
  // Borrowed data costs the host nothing but the array itself.
  charge(W::class_id, shape, 0, 0);
  if (count == 0) {
    return created(matrix::detail::create_numeric(shape.ndim(), shape.dims(), W::class_id,
                                                  complexity, 0, nullptr));
  }
  Owned result = created(
      matrix::detail::create_numeric_matrix(0, 0, W::class_id, hyREAL, 0, nullptr));
  // The message is const: the host array only reads the storage it borrows.
  if (!hySetBorrowedData(result.get(), const_cast<void*>(s.real)) ||
      !result->set_dimensions(shape.dims(), shape.ndim()) ||
      (s.complex && !hySetImagData(result.get(), const_cast<void*>(s.imag)))) {
    throw std::bad_alloc();
  }
  return result;
}

// uint16 and int16 travel widened to 32 bits; each value's low 16 bits are
// stored.
template <KYType T>
Owned copy_16_bit_payload(const VELTRA_Array& array, const Shape& shape) {
  using W = Wire<T>;
  using H = typename W::host_type;
  const auto& payload = W::payload(array);
  const bool complex = payload.imag_elements_size() > 0;
  const std::size_t count = shape.count();
  require_count(static_cast<std::size_t>(payload.elements_size()), count, W::elements_field);
  if (complex) require_count(static_cast<std::size_t>(payload.imag_elements_size()), count, W::imag_field);
  charge(W::class_id, shape, count, sizeof(H), complex ? 2 : 1);

  Owned result = created(
      complex ? matrix::detail::create_numeric(shape.ndim(), shape.dims(), W::class_id, hyCOMPLEX,
                                               0, nullptr)
              : hyCreateNumericArray(shape.ndim(), shape.dims(), W::class_id, hyREAL));
  H* real = static_cast<H*>(hyGetData(result.get()));
  for (std::size_t i = 0; i < count; ++i) real[i] = static_cast<H>(payload.elements(static_cast<int>(i)));
  if (complex) {
    H* imag = static_cast<H*>(hyGetImagData(result.get()));
    for (std::size_t i = 0; i < count; ++i) {
      imag[i] = static_cast<H>(payload.imag_elements(static_cast<int>(i)));
    }
  }
  return result;
}

// One uint32 per UTF-16 code unit; the low 16 bits are stored.
Owned copy_char_payload(const VELTRA_Array& array, const Shape& shape) {
  const auto& payload = Wire<VELTRA_Array::CHAR>::payload(array);
  const std::size_t count = shape.count();
  require_count(static_cast<std::size_t>(payload.elements_size()), count,
                Wire<VELTRA_Array::CHAR>::elements_field);
  charge(hyCHAR_CLASS, shape, count, sizeof(hyChar));
  Owned result = created(hyCreateCharArray(shape.ndim(), shape.dims()));
  hyChar* units = static_cast<hyChar*>(hyGetData(result.get()));
  for (std::size_t i = 0; i < count; ++i) {
    units[i] = static_cast<hyChar>(payload.elements(static_cast<int>(i)) & 0xFFFFu);
  }
  return result;
}

// A nested array as a cell or struct element: one that owns its storage.
Owned owning_element(const VELTRA_Array& element) {
  Owned value(VELTRA_Array_to_hyArray(element));
  if (hyIsDataBorrowed(value.get())) {
    const Shape shape(element);
    charge(hyGetClassID(value.get()), shape, hyGetNumberOfElements(value.get()), hyGetElementSize(value.get()),
           hyIsComplex(value.get()) ? 2 : 1);
    value = created(matrix::detail::deep_copy(value.get()));
  }
  return value;
}

// `field` is the step to the elements (".cell.elements"); `names` the
// struct's field names (empty for a cell), for the note of a failure.
void fill_slots(hyArray* container,
                const google::protobuf::RepeatedPtrField<VELTRA_Array>& elements, const char* field,
                const google::protobuf::RepeatedPtrField<std::string>& names) {
  for (int i = 0; i < elements.size(); ++i) {
    Owned value;
    try {
      value = owning_element(elements.Get(i));
    } catch (...) {
      if (!names.empty()) {
        const auto slot = static_cast<std::size_t>(i);
        const auto count = static_cast<std::size_t>(names.size());
        FailurePath::note("that is field " + names.Get(static_cast<int>(slot % count)).substr(0, 64) +
                          " of struct element " + std::to_string(slot / count));
      }
      FailurePath::step_index(static_cast<std::size_t>(i));
      FailurePath::step(field);
      throw;
    }
    if (!hySetCell(container, static_cast<std::size_t>(i), value.get())) {
      throw std::logic_error("host refused a cell or struct element");
    }
    value.release();  // the container owns it now
  }
}

Owned convert_cell(const VELTRA_Array& array, const Shape& shape) {
  const auto& payload = array.GetExtension(VELTRA_Array::cell);
  require_count(static_cast<std::size_t>(payload.elements_size()), shape.count(), ".cell.elements");
  charge(hyCELL_CLASS, shape, shape.count(), sizeof(hyArray*));
  Owned result = created(hyCreateCellArray(shape.ndim(), shape.dims()));
  fill_slots(result.get(), payload.elements(), ".cell.elements", {});
  return result;
}

Owned convert_struct(const VELTRA_Array& array, const Shape& shape) {
  const auto& payload = array.GetExtension(VELTRA_Array::struct_);
  const std::size_t field_count = static_cast<std::size_t>(payload.field_names_size());
  std::size_t slots = 0;
  if (__builtin_mul_overflow(shape.count(), field_count, &slots)) size_mismatch();
  require_count(static_cast<std::size_t>(payload.elements_size()), slots, ".struct_.elements");

  std::vector<const char*> names;
  names.reserve(field_count);
  std::unordered_set<std::string_view> seen;
  // A slot per element and field, and each name with its NUL and its place
  // in the host's list of names.
  std::size_t name_bytes = 0;
  for (const std::string& name : payload.field_names()) {
    // The host knows names as C strings: a name is what precedes any NUL.
    const std::string_view host_name(name.c_str());
    if (!seen.insert(host_name).second) throw std::invalid_argument("duplicate field name");
    names.push_back(name.c_str());
    name_bytes += host_name.size() + 1 + sizeof(std::size_t);
  }
  charge(hySTRUCT_CLASS, shape, shape.count(), field_count * sizeof(hyArray*), 1, name_bytes);
  Owned result =
      created(hyCreateStructArray(shape.ndim(), shape.dims(), field_count, names.data()));
  fill_slots(result.get(), payload.elements(), ".struct_.elements", payload.field_names());
  return result;
}

// Checks the row indices and column starts of an m-by-n sparse array with
// `nzmax` stored values, so that the host never reads outside its storage
// and gets the form it relies on: within each column, row indices strictly
// increasing (sorted, none repeated).
void check_sparse_indices(const VELTRA_Array_Sparse& sparse, std::size_t m, std::size_t n,
                          std::size_t nzmax) {
  require_count(static_cast<std::size_t>(sparse.ir_size()), nzmax, ".sparse.ir");
  const std::size_t jc_count = static_cast<std::size_t>(sparse.jc_size());
  if (jc_count == 0 || jc_count - 1 != n) {
    require_count(jc_count, n + 1, ".sparse.jc");
    size_mismatch();  // n + 1 wrapped around
  }
  if (sparse.jc(0) != 0) sparse_index_out_of_range();
  for (int j = 1; j < sparse.jc_size(); ++j) {
    if (sparse.jc(j) < sparse.jc(j - 1)) sparse_index_out_of_range();
  }
  if (sparse.jc(sparse.jc_size() - 1) != nzmax) sparse_index_out_of_range();
  for (int j = 1; j < sparse.jc_size(); ++j) {
    const auto begin = static_cast<int>(sparse.jc(j - 1));
    const auto end = static_cast<int>(sparse.jc(j));
    for (int k = begin; k < end; ++k) {
      const std::uint64_t row = sparse.ir(k);
      if (row >= m || (k > begin && row <= sparse.ir(k - 1))) sparse_index_out_of_range();
    }
  }
}

void copy_sparse_indices(const VELTRA_Array_Sparse& sparse, hyArray* result) {
  std::copy(sparse.ir().begin(), sparse.ir().end(), hyGetIr(result));
  std::copy(sparse.jc().begin(), sparse.jc().end(), hyGetJc(result));
}

Owned convert_sparse(const VELTRA_Array& array, const Shape& shape) {
  if (shape.ndim() != 2) throw std::invalid_argument("sparse rank must be 2");
  shape.count();  // rows times columns must fit
  const std::size_t m = shape.dim(0);
  const std::size_t n = shape.dim(1);
  const auto& sparse = array.GetExtension(VELTRA_Array::sparse);
  switch (sparse.type()) {
    case VELTRA_Array_Sparse::LOGICAL: {
      const auto& values = sparse.GetExtension(VELTRA_Array_Sparse::logical);
      const std::size_t nzmax = static_cast<std::size_t>(values.elements_size());
      check_sparse_indices(sparse, m, n, nzmax);
      charge(hyLOGICAL_CLASS, shape, nzmax, sizeof(hyLogical) + sizeof(hyIndex), 1, (n + 1) * sizeof(hyIndex));
      Owned result = created(hyCreateSparseLogicalMatrix(m, n, nzmax));
      if (hyGetNzmax(result.get()) != nzmax) size_mismatch();
      std::copy(values.elements().begin(), values.elements().end(),
                static_cast<hyLogical*>(hyGetData(result.get())));
      copy_sparse_indices(sparse, result.get());
      return result;
    }
    case VELTRA_Array_Sparse::DOUBLE: {
      const auto& values = sparse.GetExtension(VELTRA_Array_Sparse::kysparsedouble);
      const std::size_t nzmax = static_cast<std::size_t>(values.elements_size());
      const bool complex = values.imag_elements_size() > 0;
      if (complex) {
        require_count(static_cast<std::size_t>(values.imag_elements_size()), nzmax,
                      ".sparse.kysparsedouble.imag_elements");
      }
      check_sparse_indices(sparse, m, n, nzmax);
      charge(hyDOUBLE_CLASS, shape, nzmax, (complex ? 2 : 1) * sizeof(double) + sizeof(hyIndex), 1,
             (n + 1) * sizeof(hyIndex));
      Owned result = created(
          complex ? matrix::detail::create_sparse_numeric(m, n, nzmax, hyDOUBLE_CLASS, hyCOMPLEX)
                  : hyCreateSparse(m, n, nzmax, hyREAL));
      if (hyGetNzmax(result.get()) != nzmax) size_mismatch();
      std::copy(values.elements().begin(), values.elements().end(),
                static_cast<double*>(hyGetData(result.get())));
      if (complex) {
        std::copy(values.imag_elements().begin(), values.imag_elements().end(),
                  static_cast<double*>(hyGetImagData(result.get())));
      }
      copy_sparse_indices(sparse, result.get());
      return result;
    }
  }
  throw std::invalid_argument("illegal sparse type");
}

template <KYType T>
Owned convert(const VELTRA_Array& array, const Shape& shape) {
  if constexpr (T == VELTRA_Array::CELL) {
    return convert_cell(array, shape);
  } else if constexpr (T == VELTRA_Array::STRUCT) {
    return convert_struct(array, shape);
  } else if constexpr (T == VELTRA_Array::SPARSE) {
    return convert_sparse(array, shape);
  } else if constexpr (T == VELTRA_Array::CHAR) {
    return copy_char_payload(array, shape);
  } else if constexpr (T == VELTRA_Array::UINT16 || T == VELTRA_Array::INT16) {
    return copy_16_bit_payload<T>(array, shape);
  } else {
    return borrow_payload<T>(array, shape);
  }
}

}  // namespace

hyArray* VELTRA_Array_to_hyArray(const orv::in_veltra::VELTRA_Array& array) {
  const Shape shape(array);
  Owned result = dispatch_on_KYType(array.type(), [&](auto type) {
    return convert<decltype(type)::value>(array, shape);
  });
  hySetArrayScope(result.get(), 0);
  return result.release();
}

}  // namespace orv::matrix_util
