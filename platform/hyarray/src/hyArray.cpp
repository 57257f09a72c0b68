#include "hyarray/hyArray.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

#include <sys/mman.h>

#include "fl/i18n/codecvt.hpp"
#include "hyarray/hyArrayTesting.hpp"

namespace hyarray::detail {

// Storage of a numeric, logical, char or sparse array, shared by the array
// and its shared-data copies. Buffers marked borrowed belong to the lender
// and are never freed here. A capacity counts elements; a borrowed buffer
// claims whatever the lender promised (unbounded), a borrowed null nothing.
struct DataBlock {
  std::atomic<std::size_t> holders{1};
  void* real = nullptr;
  void* imag = nullptr;
  hyIndex* ir = nullptr;  // sparse: nzmax entries, always owned
  hyIndex* jc = nullptr;  // sparse: columns + 1 entries, always owned
  std::size_t real_capacity = 0;
  std::size_t imag_capacity = 0;
  bool real_borrowed = false;
  bool imag_borrowed = false;

  DataBlock() = default;
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;
  ~DataBlock() {
    if (!real_borrowed) std::free(real);
    if (!imag_borrowed) std::free(imag);
    std::free(ir);
    std::free(jc);
  }
};

namespace {

// Creations left before the testing switch makes them fail; -1 = no limit.
std::atomic<long long> creations_left{-1};

bool creation_allowed() noexcept {
  long long left = creations_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (creations_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

bool checked_multiply(std::size_t a, std::size_t b, std::size_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

// Blocks of at least this many bytes are aligned to 2 MiB and advised for
// transparent huge pages: the first touch of a fresh 100 MB block costs
// some 25000 page faults in 4 KiB pages, and fifty in 2 MiB pages.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::size_t huge_block_bytes = 4 * huge_page_bytes;

// Zeroed storage for `count` elements of `size` bytes (at least one
// element, so that present buffers are never null), freed with std::free;
// null on overflow or when memory runs out.
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  if (count == 0) count = 1;
  std::size_t bytes = 0;
  if (size == 0 || !checked_multiply(count, size, bytes) ||
      bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
    return nullptr;
  }
  if (bytes < huge_block_bytes) return std::calloc(count, size);
  void* block = nullptr;
  if (posix_memalign(&block, huge_page_bytes, bytes) != 0) return nullptr;
  // Only advice: without huge pages the block works the same.
  (void)madvise(block, bytes & ~(huge_page_bytes - 1), MADV_HUGEPAGE);
  std::memset(block, 0, bytes);
  return block;
}

bool is_data_class(hyClassID id) noexcept {
  return id == hyLOGICAL_CLASS || id == hyCHAR_CLASS || (id >= hyDOUBLE_CLASS && id <= hyUINT64_CLASS);
}
bool is_numeric_class(hyClassID id) noexcept {
  return id >= hyDOUBLE_CLASS && id <= hyUINT64_CLASS;
}
bool is_valueless_class(hyClassID id) noexcept {
  return id == hyFUNCTION_CLASS || id == hyOPAQUE_CLASS || id == hyOBJECT_CLASS;
}

// Dimension list padded to two entries, with its element count; false when
// the product of the nonzero entries overflows.
bool normalize_dims(const std::size_t* dims, std::size_t ndim, std::vector<std::size_t>& out,
                    std::size_t& count) {
  if (ndim > 0 && dims == nullptr) return false;
  std::size_t nonzero_product = 1;
  bool has_zero = false;
  for (std::size_t i = 0; i < ndim; ++i) {
    if (dims[i] == 0) {
      has_zero = true;
    } else if (!checked_multiply(nonzero_product, dims[i], nonzero_product)) {
      return false;
    }
  }
  out.assign(dims, dims + ndim);
  while (out.size() < 2) out.push_back(1);
  count = has_zero ? 0 : nonzero_product;
  return true;
}

}  // namespace

struct Access {
  struct Destroy {
    void operator()(hyArray* a) const noexcept { delete a; }
  };
  using Owned = std::unique_ptr<hyArray, Destroy>;

  static Owned make(hyClassID id) {
    if (!creation_allowed()) return nullptr;
    Owned a(new (std::nothrow) hyArray);
    if (a) a->class_id_ = id;
    return a;
  }
  static void destroy(hyArray* a) noexcept { delete a; }

  static DataBlock* block(const hyArray* a) noexcept { return a ? a->data_ : nullptr; }
  static hyArray* mut(const hyArray* a) noexcept { return const_cast<hyArray*>(a); }

  // A dense data array of `dims`; complex arrays get both buffers.
  static hyArray* create_dense(const std::size_t* dims, std::size_t ndim, hyClassID id,
                               hyComplexity complexity) noexcept {
    if (!is_data_class(id)) return nullptr;
    if (complexity == hyCOMPLEX && !is_numeric_class(id)) return nullptr;
    if (complexity != hyREAL && complexity != hyCOMPLEX) return nullptr;
    try {
      Owned a = make(id);
      if (!a) return nullptr;
      if (!normalize_dims(dims, ndim, a->dims_, a->number_of_elements_)) return nullptr;
      const std::size_t size = hyGetElementSizeOf(id);
      a->data_ = new (std::nothrow) DataBlock;
      if (!a->data_) return nullptr;
      const std::size_t count = a->number_of_elements_;
      a->data_->real = allocate_zeroed(count, size);
      if (!a->data_->real) return nullptr;
      a->data_->real_capacity = count;
      if (complexity == hyCOMPLEX) {
        a->data_->imag = allocate_zeroed(count, size);
        if (!a->data_->imag) return nullptr;
        a->data_->imag_capacity = count;
        a->complex_ = true;
      }
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  static hyArray* create_sparse(std::size_t m, std::size_t n, std::size_t nzmax, hyClassID id,
                                hyComplexity complexity) noexcept {
    if (id != hyDOUBLE_CLASS && id != hyLOGICAL_CLASS) return nullptr;
    if (complexity != hyREAL && complexity != hyCOMPLEX) return nullptr;
    if (complexity == hyCOMPLEX && id != hyDOUBLE_CLASS) return nullptr;
    std::size_t count = 0;
    std::size_t columns_plus_one = 0;
    if (!checked_multiply(m, n, count) || __builtin_add_overflow(n, 1, &columns_plus_one)) {
      return nullptr;
    }
    try {
      Owned a = make(id);
      if (!a) return nullptr;
      a->sparse_ = true;
      a->dims_ = {m, n};
      a->number_of_elements_ = count;
      a->nzmax_ = nzmax;
      const std::size_t size = hyGetElementSizeOf(id);
      a->data_ = new (std::nothrow) DataBlock;
      if (!a->data_) return nullptr;
      DataBlock& d = *a->data_;
      d.real = allocate_zeroed(nzmax, size);
      d.ir = static_cast<hyIndex*>(allocate_zeroed(nzmax, sizeof(hyIndex)));
      d.jc = static_cast<hyIndex*>(allocate_zeroed(columns_plus_one, sizeof(hyIndex)));
      if (!d.real || !d.ir || !d.jc) return nullptr;
      d.real_capacity = nzmax;
      if (complexity == hyCOMPLEX) {
        d.imag = allocate_zeroed(nzmax, size);
        if (!d.imag) return nullptr;
        d.imag_capacity = nzmax;
        a->complex_ = true;
      }
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  static hyArray* create_slots(const std::size_t* dims, std::size_t ndim, hyClassID id,
                               std::size_t nfields, const char* const* names) noexcept {
    try {
      if (id == hySTRUCT_CLASS) {
        if (nfields > 0 && names == nullptr) return nullptr;
        for (std::size_t f = 0; f < nfields; ++f) {
          if (names[f] == nullptr) return nullptr;
        }
        // Structs mostly have a few fields: comparing each pair is cheaper
        // than building a hash set for every struct.
        if (nfields <= 16) {
          for (std::size_t f = 1; f < nfields; ++f) {
            for (std::size_t g = 0; g < f; ++g) {
              if (std::strcmp(names[f], names[g]) == 0) return nullptr;
            }
          }
        } else {
          std::unordered_set<std::string_view> seen;
          for (std::size_t f = 0; f < nfields; ++f) {
            if (!seen.insert(names[f]).second) return nullptr;
          }
        }
      }
      Owned a = make(id);
      if (!a) return nullptr;
      if (!normalize_dims(dims, ndim, a->dims_, a->number_of_elements_)) return nullptr;
      std::size_t slots = a->number_of_elements_;
      if (id == hySTRUCT_CLASS) {
        if (!checked_multiply(slots, nfields, slots)) return nullptr;
        a->field_names_.assign(names, names + nfields);
      }
      a->slots_.assign(slots, nullptr);
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  static hyArray* create_valueless(hyClassID id, const char* name) noexcept {
    try {
      Owned a = make(id);
      if (!a) return nullptr;
      a->dims_ = {1, 1};
      a->number_of_elements_ = 1;
      if (name) a->name_ = name;
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  // Copies shape, marks and names; not data or slots.
  static Owned copy_header(const hyArray& src, bool settle_dims) {
    Owned a = make(src.class_id_);
    if (!a) return nullptr;
    a->complex_ = src.complex_;
    a->sparse_ = src.sparse_;
    a->number_of_elements_ = src.number_of_elements_;
    a->nzmax_ = src.nzmax_;
    if (settle_dims && src.dims_pending_) {
      a->dims_ = src.pending_dims_;
    } else {
      a->dims_ = src.dims_;
      a->pending_dims_ = src.pending_dims_;
      a->dims_pending_ = src.dims_pending_;
    }
    a->field_names_ = src.field_names_;
    a->name_ = src.name_;
    return a;
  }

  static hyArray* duplicate(const hyArray* src) noexcept {
    if (!src) return nullptr;
    try {
      Owned a = copy_header(*src, true);
      if (!a) return nullptr;
      if (src->data_) {
        const DataBlock& s = *src->data_;
        a->data_ = new (std::nothrow) DataBlock;
        if (!a->data_) return nullptr;
        DataBlock& d = *a->data_;
        const std::size_t size = hyGetElementSizeOf(src->class_id_);
        const std::size_t count = src->sparse_ ? src->nzmax_ : src->number_of_elements_;
        d.real = allocate_zeroed(count, size);
        if (!d.real) return nullptr;
        d.real_capacity = count;
        if (s.real && count > 0) std::memcpy(d.real, s.real, count * size);
        if (src->is_complex()) {
          d.imag = allocate_zeroed(count, size);
          if (!d.imag) return nullptr;
          d.imag_capacity = count;
          if (count > 0) std::memcpy(d.imag, s.imag, count * size);
        } else {
          a->complex_ = false;
        }
        if (src->sparse_) {
          const std::size_t jc_count = src->dims_[1] + 1;
          d.ir = static_cast<hyIndex*>(allocate_zeroed(count, sizeof(hyIndex)));
          d.jc = static_cast<hyIndex*>(allocate_zeroed(jc_count, sizeof(hyIndex)));
          if (!d.ir || !d.jc) return nullptr;
          if (count > 0) std::memcpy(d.ir, s.ir, count * sizeof(hyIndex));
          std::memcpy(d.jc, s.jc, jc_count * sizeof(hyIndex));
        }
      }
      a->slots_.assign(src->slots_.size(), nullptr);
      for (std::size_t i = 0; i < src->slots_.size(); ++i) {
        if (src->slots_[i] && !(a->slots_[i] = duplicate(src->slots_[i]))) return nullptr;
      }
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  static hyArray* shared_copy(const hyArray* src) noexcept {
    if (!src) return nullptr;
    try {
      Owned a = copy_header(*src, false);
      if (!a) return nullptr;
      a->slots_.assign(src->slots_.size(), nullptr);
      for (std::size_t i = 0; i < src->slots_.size(); ++i) {
        if (src->slots_[i] && !(a->slots_[i] = shared_copy(src->slots_[i]))) return nullptr;
      }
      if (src->data_) {
        src->data_->holders.fetch_add(1, std::memory_order_relaxed);
        a->data_ = src->data_;
      }
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  static bool set_slot(hyArray* a, std::size_t index, hyArray* value) noexcept {
    if (!a || (a->class_id_ != hyCELL_CLASS && a->class_id_ != hySTRUCT_CLASS)) return false;
    if (index >= a->slots_.size() || value == a) return false;
    hyArray*& slot = a->slots_[index];
    if (slot != value) {
      delete slot;
      slot = value;
    }
    return true;
  }

  static int field_number(const hyArray* a, const char* name) noexcept {
    if (!a || a->class_id_ != hySTRUCT_CLASS || !name) return -1;
    for (std::size_t f = 0; f < a->field_names_.size(); ++f) {
      if (a->field_names_[f] == name) return static_cast<int>(f);
    }
    return -1;
  }

  static bool struct_slot(const hyArray* a, std::size_t element, std::size_t field,
                          std::size_t& slot) noexcept {
    if (!a || a->class_id_ != hySTRUCT_CLASS) return false;
    const std::size_t nfields = a->field_names_.size();
    if (field >= nfields || element >= a->number_of_elements_) return false;
    slot = element * nfields + field;
    return true;
  }

  static bool exclusive_data(const hyArray* a) noexcept {
    return a->data_ && a->data_->holders.load(std::memory_order_acquire) == 1;
  }

  static bool borrow_real(hyArray* a, void* p) noexcept {
    if (!a || !is_data_class(a->class_id_) || a->sparse_ || a->number_of_elements_ != 0 ||
        !exclusive_data(a)) {
      return false;
    }
    DataBlock& d = *a->data_;
    if (!d.real_borrowed) std::free(d.real);
    d.real = p;
    d.real_borrowed = true;
    d.real_capacity = p ? SIZE_MAX : 0;
    return true;
  }

  static bool borrow_imag(hyArray* a, void* p) noexcept {
    if (!a || !is_numeric_class(a->class_id_) || a->sparse_ || !exclusive_data(a)) return false;
    DataBlock& d = *a->data_;
    if (!d.imag_borrowed) std::free(d.imag);
    d.imag = p;
    d.imag_borrowed = p != nullptr;
    d.imag_capacity = p ? SIZE_MAX : 0;
    a->complex_ = p != nullptr;
    return true;
  }

  static hyArray* slot(const hyArray* a, std::size_t index) noexcept {
    if (!a || index >= a->slots_.size()) return nullptr;
    return a->slots_[index];
  }
  static std::size_t field_count(const hyArray* a) noexcept {
    return a && a->class_id_ == hySTRUCT_CLASS ? a->field_names_.size() : 0;
  }
  static const char* field_name(const hyArray* a, std::size_t f) noexcept {
    if (!a || a->class_id_ != hySTRUCT_CLASS || f >= a->field_names_.size()) return nullptr;
    return a->field_names_[f].c_str();
  }
  static const char* name(const hyArray* a) noexcept {
    return a->class_id_ == hyOBJECT_CLASS || a->class_id_ == hyFUNCTION_CLASS ? a->name_.c_str()
                                                                                : nullptr;
  }
  static std::size_t nzmax(const hyArray* a) noexcept { return a && a->sparse_ ? a->nzmax_ : 0; }
  static void set_scope(hyArray* a, int scope) noexcept {
    if (a) a->scope_ = scope;
  }
};

}  // namespace hyarray::detail

using hyarray::detail::Access;
using hyarray::detail::DataBlock;

// ------------------------------------------------------------ hyArray members

hyArray::~hyArray() {
  for (hyArray* value : slots_) delete value;
  if (data_ && data_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete data_;
}

std::size_t hyArray::get_number_of_contained_elements() const noexcept {
  if (class_id_ == hyCELL_CLASS || class_id_ == hySTRUCT_CLASS) return slots_.size();
  if (sparse_) return data_ && data_->jc ? data_->jc[dims_[1]] : 0;
  if (hyarray::detail::is_valueless_class(class_id_)) return 1;
  return number_of_elements_;
}

std::size_t hyArray::number_of_dimensions() const noexcept {
  return dims_pending_ ? pending_dims_.size() : dims_.size();
}

const std::size_t* hyArray::dimensions() const noexcept {
  return dims_pending_ ? pending_dims_.data() : dims_.data();
}

void hyArray::_complete_opaque_dimensions() noexcept {
  if (!dims_pending_) return;
  dims_.swap(pending_dims_);
  pending_dims_.clear();
  dims_pending_ = false;
}

bool hyArray::set_dimensions(const std::size_t* dims, std::size_t ndim) noexcept {
  using namespace hyarray::detail;
  try {
    std::vector<std::size_t> list;
    std::size_t count = 0;
    if (!normalize_dims(dims, ndim, list, count)) return false;
    if (sparse_) {
      if (list.size() != 2 || list[1] != dims_[1]) return false;
      dims_ = std::move(list);
      number_of_elements_ = count;
      return true;
    }
    if (class_id_ == hyCELL_CLASS || class_id_ == hySTRUCT_CLASS) {
      std::size_t slots = count;
      if (class_id_ == hySTRUCT_CLASS && !checked_multiply(count, field_names_.size(), slots)) {
        return false;
      }
      if (slots > slots_.size()) {
        slots_.resize(slots, nullptr);
      } else {
        for (std::size_t i = slots; i < slots_.size(); ++i) delete slots_[i];
        slots_.resize(slots);
      }
      dims_ = std::move(list);
      number_of_elements_ = count;
      return true;
    }
    if (is_valueless_class(class_id_)) {
      if (count != 1) return false;
      dims_ = std::move(list);
      return true;
    }
    if (!data_) return false;
    const bool imag_present = data_->imag != nullptr;
    if (count > data_->real_capacity || (imag_present && count > data_->imag_capacity)) {
      return false;
    }
    if (data_->real_borrowed) {
      pending_dims_ = std::move(list);
      dims_pending_ = true;
    } else {
      dims_ = std::move(list);
      pending_dims_.clear();
      dims_pending_ = false;
    }
    number_of_elements_ = count;
    return true;
  } catch (...) {
    return false;
  }
}

bool hyArray::is_complex() const noexcept { return complex_ && data_ && data_->imag; }

bool hyArray::is_data_borrowed() const noexcept {
  return data_ && (data_->real_borrowed || data_->imag_borrowed);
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

// ------------------------------------------------------------------- filling

bool hySetCell(hyArray* array, std::size_t index, hyArray* value) noexcept {
  return Access::set_slot(array, index, value);
}

bool hySetField(hyArray* array, std::size_t element, const char* name, hyArray* value) noexcept {
  const int field = Access::field_number(array, name);
  if (field < 0) return false;
  return hySetFieldByNumber(array, element, static_cast<std::size_t>(field), value);
}

bool hySetFieldByNumber(hyArray* array, std::size_t element, std::size_t field,
                        hyArray* value) noexcept {
  std::size_t slot = 0;
  if (!Access::struct_slot(array, element, field, slot)) return false;
  return Access::set_slot(array, slot, value);
}

void hySetArrayScope(hyArray* array, int scope) noexcept { Access::set_scope(array, scope); }

int hyGetArrayScope(const hyArray* array) noexcept { return array ? array->scope() : 0; }

// ----------------------------------------------------------------- borrowing

bool hySetBorrowedData(hyArray* array, void* data) noexcept {
  return Access::borrow_real(array, data);
}

bool hySetImagData(hyArray* array, void* data) noexcept {
  return Access::borrow_imag(array, data);
}

bool hyIsDataBorrowed(const hyArray* array) noexcept {
  return array && array->is_data_borrowed();
}

// ---------------------------------------------------------------- inspection

hyClassID hyGetClassID(const hyArray* array) noexcept {
  return array ? array->class_id() : hyUNKNOWN_CLASS;
}

const char* hyGetClassNameOf(hyClassID class_id) noexcept {
  switch (class_id) {
    case hyCELL_CLASS: return "cell";
    case hySTRUCT_CLASS: return "struct";
    case hyLOGICAL_CLASS: return "logical";
    case hyCHAR_CLASS: return "char";
    case hyVOID_CLASS: return "void";
    case hyDOUBLE_CLASS: return "double";
    case hySINGLE_CLASS: return "single";
    case hyINT8_CLASS: return "int8";
    case hyUINT8_CLASS: return "uint8";
    case hyINT16_CLASS: return "int16";
    case hyUINT16_CLASS: return "uint16";
    case hyINT32_CLASS: return "int32";
    case hyUINT32_CLASS: return "uint32";
    case hyINT64_CLASS: return "int64";
    case hyUINT64_CLASS: return "uint64";
    case hyFUNCTION_CLASS: return "function_handle";
    case hyOPAQUE_CLASS: return "opaque";
    case hyOBJECT_CLASS: return "object";
    case hyUNKNOWN_CLASS: break;
  }
  return "unknown";
}

const char* hyGetClassName(const hyArray* array) noexcept {
  if (const char* name = array ? Access::name(array) : nullptr) return name;
  return hyGetClassNameOf(hyGetClassID(array));
}

std::size_t hyGetElementSizeOf(hyClassID class_id) noexcept {
  switch (class_id) {
    case hyLOGICAL_CLASS: return sizeof(hyLogical);
    case hyCHAR_CLASS: return sizeof(hyChar);
    case hyDOUBLE_CLASS: return sizeof(double);
    case hySINGLE_CLASS: return sizeof(float);
    case hyINT8_CLASS:
    case hyUINT8_CLASS: return 1;
    case hyINT16_CLASS:
    case hyUINT16_CLASS: return 2;
    case hyINT32_CLASS:
    case hyUINT32_CLASS: return 4;
    case hyINT64_CLASS:
    case hyUINT64_CLASS: return 8;
    default: return 0;
  }
}

std::size_t hyGetElementSize(const hyArray* array) noexcept {
  return hyGetElementSizeOf(hyGetClassID(array));
}

std::size_t hyGetNumberOfDimensions(const hyArray* array) noexcept {
  return array ? array->number_of_dimensions() : 0;
}

const std::size_t* hyGetDimensions(const hyArray* array) noexcept {
  return array ? array->dimensions() : nullptr;
}

std::size_t hyGetNumberOfElements(const hyArray* array) noexcept {
  return array ? array->get_number_of_elements() : 0;
}

std::size_t hyGetM(const hyArray* array) noexcept {
  return array ? array->dimensions()[0] : 0;
}

std::size_t hyGetN(const hyArray* array) noexcept {
  if (!array) return 0;
  const std::size_t* dims = array->dimensions();
  std::size_t n = 1;
  for (std::size_t i = 1; i < array->number_of_dimensions(); ++i) n *= dims[i];
  return n;
}

bool hyIsComplex(const hyArray* array) noexcept { return array && array->is_complex(); }

bool hyIsSparse(const hyArray* array) noexcept { return array && array->is_sparse(); }

bool hyIsEmpty(const hyArray* array) noexcept { return hyGetNumberOfElements(array) == 0; }

bool hyIsNumeric(const hyArray* array) noexcept {
  return hyarray::detail::is_numeric_class(hyGetClassID(array));
}

void* hyGetData(const hyArray* array) noexcept {
  const DataBlock* d = Access::block(array);
  return d ? d->real : nullptr;
}

void* hyGetImagData(const hyArray* array) noexcept {
  const DataBlock* d = Access::block(array);
  return d && array->is_complex() ? d->imag : nullptr;
}

hyIndex* hyGetIr(const hyArray* array) noexcept {
  const DataBlock* d = Access::block(array);
  return d ? d->ir : nullptr;
}

hyIndex* hyGetJc(const hyArray* array) noexcept {
  const DataBlock* d = Access::block(array);
  return d ? d->jc : nullptr;
}

std::size_t hyGetNzmax(const hyArray* array) noexcept { return Access::nzmax(array); }

hyArray* hyGetCell(const hyArray* array, std::size_t index) noexcept {
  return Access::slot(array, index);
}

hyArray* hyGetFieldByNumber(const hyArray* array, std::size_t element,
                            std::size_t field) noexcept {
  std::size_t slot = 0;
  if (!Access::struct_slot(array, element, field, slot)) return nullptr;
  return Access::slot(array, slot);
}

hyArray* hyGetField(const hyArray* array, std::size_t element, const char* name) noexcept {
  const int field = Access::field_number(array, name);
  if (field < 0) return nullptr;
  return hyGetFieldByNumber(array, element, static_cast<std::size_t>(field));
}

std::size_t hyGetNumberOfFields(const hyArray* array) noexcept {
  return Access::field_count(array);
}

const char* hyGetFieldNameByNumber(const hyArray* array, std::size_t field) noexcept {
  return Access::field_name(array, field);
}

int hyGetFieldNumber(const hyArray* array, const char* name) noexcept {
  return Access::field_number(array, name);
}

// ------------------------------------------------------------------- testing

namespace hyarray::testing {

ScopedCreationFailure::ScopedCreationFailure(std::size_t successes) noexcept
    : previous_(detail::creations_left.exchange(static_cast<long long>(successes))) {}

ScopedCreationFailure::~ScopedCreationFailure() { detail::creations_left.store(previous_); }

}  // namespace hyarray::testing
