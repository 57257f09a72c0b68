#include "hyarray/hyArray.hpp"

#include <boost/container/small_vector.hpp>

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
// and are never freed here; buffers marked inline live in the block's own
// allocation, right after it (small arrays take one allocation, not two).
// A block made with its array (hosts_header) also holds that array's
// header, right before it, in the same allocation: a small array is one
// allocation, and the header's bytes go with the block. A capacity counts
// elements; a borrowed buffer claims whatever the lender promised
// (unbounded), a borrowed null nothing. Made by make_block and freed by
// release_block.
struct DataBlock {
  // A shared block has one holder per array; the count cannot come near
  // 2^32, which would take hundreds of gigabytes of arrays.
  std::atomic<std::uint32_t> holders{1};
  bool real_borrowed = false;
  bool imag_borrowed = false;
  bool real_inline = false;
  bool imag_inline = false;
  bool hosts_header = false;
  void* real = nullptr;
  void* imag = nullptr;
  std::size_t real_capacity = 0;
  std::size_t imag_capacity = 0;
  struct Sparse {
    hyIndex* ir = nullptr;  // nzmax entries
    hyIndex* jc = nullptr;  // columns + 1 entries
    std::size_t nzmax = 0;
  };
  Sparse* sparse = nullptr;  // sparse arrays only, always owned
};

// The names of a struct's fields, shared by the struct and all its copies
// (no operation renames a field). One allocation: this, then `count`
// offsets, then the names one after the other with their NULs. Made by
// make_names, freed by release_names.
struct FieldNames {
  std::atomic<std::size_t> holders{1};
  std::size_t count = 0;
  const std::size_t* offsets() const noexcept { return reinterpret_cast<const std::size_t*>(this + 1); }
  const char* text() const noexcept { return reinterpret_cast<const char*>(offsets() + count); }
};

// The slots of a cell or struct (null = unset) and a struct's names. It
// lives in its array's allocation, right after the header; a few slots need
// no storage of their own.
struct Slots {
  boost::container::small_vector<hyArray*, 4> values;
  FieldNames* names = nullptr;
};

// What few arrays have: more than two dimensions, pending dimensions, a
// function or class name.
struct Extra {
  std::vector<std::size_t> dims;     // the settled list when it has more than two entries
  std::vector<std::size_t> pending;  // the list while dims_pending_
  std::string name;
};

namespace {

// Where what shares a header's allocation begins: a 16-byte boundary after
// the header, as malloc's own blocks are aligned.
constexpr std::size_t header_space = (sizeof(hyArray) + 15) & ~std::size_t{15};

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

// Bytes of `count` elements of `size` bytes (at least one element, so that
// present buffers are never null); false on overflow.
bool buffer_bytes(std::size_t count, std::size_t size, std::size_t& bytes) noexcept {
  if (count == 0) count = 1;
  return size != 0 && checked_multiply(count, size, bytes) && bytes <= static_cast<std::size_t>(PTRDIFF_MAX);
}

// Zeroed storage for `count` elements of `size` bytes, freed with
// std::free; null on overflow or when memory runs out.
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (!buffer_bytes(count, size, bytes)) return nullptr;
  if (bytes < huge_block_bytes) return std::calloc(1, bytes);
  void* block = nullptr;
  if (posix_memalign(&block, huge_page_bytes, bytes) != 0) return nullptr;
  // Only advice: without huge pages the block works the same.
  (void)madvise(block, bytes & ~(huge_page_bytes - 1), MADV_HUGEPAGE);
  std::memset(block, 0, bytes);
  return block;
}

void release_block(DataBlock* d) noexcept {
  if (d == nullptr) return;
  if (!d->real_borrowed && !d->real_inline) std::free(d->real);
  if (!d->imag_borrowed && !d->imag_inline) std::free(d->imag);
  if (d->sparse) {
    std::free(d->sparse->ir);
    std::free(d->sparse->jc);
    delete d->sparse;
  }
  const bool hosts_header = d->hosts_header;
  d->~DataBlock();
  std::free(hosts_header ? static_cast<void*>(reinterpret_cast<char*>(d) - header_space) : d);
}

struct ReleaseBlock {
  void operator()(DataBlock* d) const noexcept { release_block(d); }
};
using OwnedBlock = std::unique_ptr<DataBlock, ReleaseBlock>;

// A block with zeroed real (and, for `complex`, imaginary) buffers of
// `count` elements of `size` bytes; small buffers share the block's
// allocation. Null on overflow or when memory runs out.
//
// With `host_header`, the allocation begins with header_space bytes for an
// array's header (zeroed, not constructed) and the block follows
// (hosts_header).
OwnedBlock make_block(std::size_t count, std::size_t size, bool complex, bool host_header = false) noexcept {
  std::size_t bytes = 0;
  if (!buffer_bytes(count, size, bytes)) return nullptr;
  // Buffers start at a 16-byte boundary, as malloc's own blocks do.
  constexpr std::size_t header = (sizeof(DataBlock) + 15) & ~std::size_t{15};
  const std::size_t front = host_header ? header_space : 0;
  const std::size_t parts = complex ? 2 : 1;
  const bool small = bytes < huge_block_bytes / 2;
  const std::size_t padded = (bytes + 15) & ~std::size_t{15};
  void* const memory = std::calloc(1, front + (small ? header + parts * padded : sizeof(DataBlock)));
  if (memory == nullptr) return nullptr;
  OwnedBlock d(new (static_cast<char*>(memory) + front) DataBlock);
  d->hosts_header = host_header;
  char* const tail = reinterpret_cast<char*>(d.get()) + header;
  if (small) {
    d->real = tail;
    d->real_inline = true;
  } else if (!(d->real = allocate_zeroed(count, size))) {
    return nullptr;
  }
  d->real_capacity = count;
  if (complex) {
    if (small) {
      d->imag = tail + padded;
      d->imag_inline = true;
    } else if (!(d->imag = allocate_zeroed(count, size))) {
      return nullptr;
    }
    d->imag_capacity = count;
  }
  return d;
}

// Gives `d` zeroed sparse indices: `nzmax` row indices and `jc_count`
// column starts; false when memory runs out.
bool add_sparse_indices(DataBlock& d, std::size_t nzmax, std::size_t jc_count) noexcept {
  d.sparse = new (std::nothrow) DataBlock::Sparse;
  if (!d.sparse) return false;
  d.sparse->nzmax = nzmax;
  d.sparse->ir = static_cast<hyIndex*>(allocate_zeroed(nzmax, sizeof(hyIndex)));
  d.sparse->jc = static_cast<hyIndex*>(allocate_zeroed(jc_count, sizeof(hyIndex)));
  return d.sparse->ir && d.sparse->jc;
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
bool is_container_class(hyClassID id) noexcept { return id == hyCELL_CLASS || id == hySTRUCT_CLASS; }


// The element count of a dimension list: the product of the nonzero
// entries, 0 when any entry is 0; false when that product overflows or the
// list is null.
bool count_elements(const std::size_t* dims, std::size_t ndim, std::size_t& count) noexcept {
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
  count = has_zero ? 0 : nonzero_product;
  return true;
}

// The list padded to two entries (no entries: 1x1; one entry n: n-by-1).
std::vector<std::size_t> padded_dims(const std::size_t* dims, std::size_t ndim) {
  std::vector<std::size_t> list(dims, dims + ndim);
  while (list.size() < 2) list.push_back(1);
  return list;
}

// The names `names[0]` to `names[count - 1]`, copied; null when memory
// runs out or the sizes overflow.
FieldNames* make_names(const char* const* names, std::size_t count) noexcept {
  std::size_t text_bytes = 0;
  for (std::size_t f = 0; f < count; ++f) text_bytes += std::strlen(names[f]) + 1;
  std::size_t bytes = 0;
  if (!checked_multiply(count, sizeof(std::size_t), bytes) || __builtin_add_overflow(bytes, text_bytes, &bytes) ||
      __builtin_add_overflow(bytes, sizeof(FieldNames), &bytes)) {
    return nullptr;
  }
  void* memory = std::malloc(bytes);
  if (memory == nullptr) return nullptr;
  FieldNames* result = new (memory) FieldNames;
  result->count = count;
  auto* offsets = reinterpret_cast<std::size_t*>(result + 1);
  char* const text = reinterpret_cast<char*>(offsets + count);
  std::size_t at = 0;
  for (std::size_t f = 0; f < count; ++f) {
    offsets[f] = at;
    const std::size_t n = std::strlen(names[f]) + 1;
    std::memcpy(text + at, names[f], n);
    at += n;
  }
  return result;
}

void retain_names(FieldNames* names) noexcept {
  if (names) names->holders.fetch_add(1, std::memory_order_relaxed);
}
void release_names(FieldNames* names) noexcept {
  if (names && names->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    names->~FieldNames();
    std::free(names);
  }
}

}  // namespace

struct Access {
  struct Destroy {
    void operator()(hyArray* a) const noexcept { destroy(a); }
  };
  using Owned = std::unique_ptr<hyArray, Destroy>;

  // A header of class `id`; a container's comes with its (empty) slots in
  // the same allocation.
  static Owned make(hyClassID id) {
    if (!creation_allowed()) return nullptr;
    const bool container = is_container_class(id);
    void* memory = std::malloc(container ? header_space + sizeof(Slots) : sizeof(hyArray));
    if (memory == nullptr) return nullptr;
    Owned a(new (memory) hyArray);
    a->class_id_ = id;
    if (container) a->slots_ = new (static_cast<char*>(memory) + header_space) Slots;
    return a;
  }

  // A header of data class `id` with a block of zeroed buffers for `count`
  // elements of `size` bytes, the header in the block's allocation.
  static Owned make_hosted(hyClassID id, std::size_t count, std::size_t size, bool complex) noexcept {
    if (!creation_allowed()) return nullptr;
    OwnedBlock d = make_block(count, size, complex, true);
    if (!d) return nullptr;
    Owned a(new (reinterpret_cast<char*>(d.get()) - header_space) hyArray);
    a->class_id_ = id;
    a->hosted_ = true;
    a->data_ = d.release();
    return a;
  }
  // Frees `a` with what it holds: its own storage, shared with its slots,
  // or, for a header hosted in its data block's allocation, part of the
  // block's, freed when the block's last holder lets go.
  static void destroy(hyArray* a) noexcept {
    if (a == nullptr) return;
    delete a->extra_;
    if (is_container_class(a->class_id_)) {
      if (Slots* slots = a->slots_) {
        for (hyArray* value : slots->values) destroy(value);
        release_names(slots->names);
        slots->~Slots();
      }
      a->~hyArray();
      std::free(a);
      return;
    }
    DataBlock* const d = a->data_;
    const bool hosted = a->hosted_;
    a->~hyArray();
    if (d && d->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) release_block(d);
    if (!hosted) std::free(a);
  }

  static DataBlock* block(const hyArray* a) noexcept {
    return a && !is_container_class(a->class_id_) ? a->data_ : nullptr;
  }
  static Slots* slots(const hyArray* a) noexcept {
    return a && is_container_class(a->class_id_) ? a->slots_ : nullptr;
  }
  static Extra& extra(hyArray& a) {
    if (!a.extra_) a.extra_ = new Extra;
    return *a.extra_;
  }

  // Makes the padded `dims` the settled list of `a`.
  // Throws: std::bad_alloc.
  static void settle(hyArray& a, const std::size_t* dims, std::size_t ndim) {
    if (ndim <= 2) {
      a.dims_[0] = ndim > 0 ? dims[0] : 1;
      a.dims_[1] = ndim > 1 ? dims[1] : 1;
      if (a.extra_) a.extra_->dims.clear();
      a.ndim_ = 2;
      return;
    }
    extra(a).dims.assign(dims, dims + ndim);
    a.dims_[0] = dims[0];
    a.dims_[1] = dims[1];
    a.ndim_ = static_cast<std::uint32_t>(ndim);
  }
  static const std::size_t* settled_dims(const hyArray& a) noexcept {
    return a.ndim_ > 2 ? a.extra_->dims.data() : a.dims_;
  }
  // Copies the settled (or, with `pending`, the pending) list of `src` as
  // the settled list of `a`.
  static void settle_from(hyArray& a, const hyArray& src, bool pending) {
    if (pending) {
      const std::vector<std::size_t>& list = src.extra_->pending;
      settle(a, list.data(), list.size());
    } else {
      settle(a, settled_dims(src), src.ndim_);
    }
  }

  // A dense data array of `dims`; complex arrays get both buffers.
  static hyArray* create_dense(const std::size_t* dims, std::size_t ndim, hyClassID id,
                               hyComplexity complexity) noexcept {
    if (!is_data_class(id)) return nullptr;
    if (complexity == hyCOMPLEX && !is_numeric_class(id)) return nullptr;
    if (complexity != hyREAL && complexity != hyCOMPLEX) return nullptr;
    try {
      std::size_t count = 0;
      if (!count_elements(dims, ndim, count)) return nullptr;
      Owned a = make_hosted(id, count, hyGetElementSizeOf(id), complexity == hyCOMPLEX);
      if (!a) return nullptr;
      settle(*a, dims, ndim);
      a->number_of_elements_ = count;
      a->complex_ = complexity == hyCOMPLEX;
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
      a->dims_[0] = m;
      a->dims_[1] = n;
      a->number_of_elements_ = count;
      OwnedBlock d = make_block(nzmax, hyGetElementSizeOf(id), complexity == hyCOMPLEX);
      if (!d) return nullptr;
      if (!add_sparse_indices(*d, nzmax, columns_plus_one)) return nullptr;
      a->data_ = d.release();
      a->complex_ = complexity == hyCOMPLEX;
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
          seen.reserve(nfields);
          for (std::size_t f = 0; f < nfields; ++f) {
            if (!seen.insert(names[f]).second) return nullptr;
          }
        }
      }
      std::size_t count = 0;
      if (!count_elements(dims, ndim, count)) return nullptr;
      std::size_t slot_count = count;
      if (id == hySTRUCT_CLASS && !checked_multiply(count, nfields, slot_count)) return nullptr;
      Owned a = make(id);
      if (!a) return nullptr;
      if (id == hySTRUCT_CLASS && !(a->slots_->names = make_names(names, nfields))) return nullptr;
      settle(*a, dims, ndim);
      a->number_of_elements_ = count;
      a->slots_->values.assign(slot_count, nullptr);
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  static hyArray* create_valueless(hyClassID id, const char* name) noexcept {
    try {
      Owned a = make(id);
      if (!a) return nullptr;
      a->dims_[0] = 1;
      a->dims_[1] = 1;
      a->number_of_elements_ = 1;
      if (name && *name) extra(*a).name = name;
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  // Copies shape, marks and names; not data or slots. Containers get empty
  // slots sharing the names.
  static Owned copy_header(const hyArray& src, bool settle_pending) {
    Owned a = make(src.class_id_);
    if (!a) return nullptr;
    copy_header_fields(*a, src, settle_pending);
    return a;
  }

  // copy_header into the new header `a` of src's class.
  // Throws: std::bad_alloc.
  static void copy_header_fields(hyArray& target, const hyArray& src, bool settle_pending) {
    hyArray* const a = &target;
    a->complex_ = src.complex_;
    a->sparse_ = src.sparse_;
    a->number_of_elements_ = src.number_of_elements_;
    settle_from(*a, src, settle_pending && src.dims_pending_);
    if (!settle_pending && src.dims_pending_) {
      extra(*a).pending = src.extra_->pending;
      a->dims_pending_ = true;
    }
    if (src.extra_ && !src.extra_->name.empty()) extra(*a).name = src.extra_->name;
    if (is_container_class(src.class_id_)) {
      a->slots_->names = src.slots_->names;
      retain_names(a->slots_->names);
    }
  }

  static hyArray* duplicate(const hyArray* src) noexcept {
    if (!src) return nullptr;
    try {
      if (const DataBlock* s = block(src)) {
        const std::size_t size = hyGetElementSizeOf(src->class_id_);
        const std::size_t nzmax = s->sparse ? s->sparse->nzmax : 0;
        const std::size_t count = src->sparse_ ? nzmax : src->number_of_elements_;
        const bool complex = src->is_complex();
        Owned a = make_hosted(src->class_id_, count, size, complex);
        if (!a) return nullptr;
        copy_header_fields(*a, *src, true);
        DataBlock& d = *a->data_;
        if (s->real && count > 0) std::memcpy(d.real, s->real, count * size);
        if (complex && count > 0) std::memcpy(d.imag, s->imag, count * size);
        a->complex_ = complex;
        if (s->sparse) {
          const std::size_t jc_count = src->dims_[1] + 1;
          if (!add_sparse_indices(d, nzmax, jc_count)) return nullptr;
          if (count > 0) std::memcpy(d.sparse->ir, s->sparse->ir, count * sizeof(hyIndex));
          std::memcpy(d.sparse->jc, s->sparse->jc, jc_count * sizeof(hyIndex));
        }
        return a.release();
      }
      Owned a = copy_header(*src, true);
      if (!a) return nullptr;
      if (const Slots* s = slots(src)) {
        auto& values = a->slots_->values;
        values.assign(s->values.size(), nullptr);
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (s->values[i] && !(values[i] = duplicate(s->values[i]))) return nullptr;
        }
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
      if (const Slots* s = slots(src)) {
        auto& values = a->slots_->values;
        values.assign(s->values.size(), nullptr);
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (s->values[i] && !(values[i] = shared_copy(s->values[i]))) return nullptr;
        }
      } else if (DataBlock* d = block(src)) {
        d->holders.fetch_add(1, std::memory_order_relaxed);
        a->data_ = d;
      }
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  static bool set_slot(hyArray* a, std::size_t index, hyArray* value) noexcept {
    Slots* s = slots(a);
    if (!s || index >= s->values.size() || value == a) return false;
    hyArray*& slot = s->values[index];
    if (slot != value) {
      destroy(slot);
      slot = value;
    }
    return true;
  }

  static std::size_t field_count(const hyArray* a) noexcept {
    const Slots* s = a && a->class_id_ == hySTRUCT_CLASS ? a->slots_ : nullptr;
    return s && s->names ? s->names->count : 0;
  }
  static const char* field_name(const hyArray* a, std::size_t f) noexcept {
    if (f >= field_count(a)) return nullptr;
    const FieldNames& names = *a->slots_->names;
    return names.text() + names.offsets()[f];
  }

  static int field_number(const hyArray* a, const char* name) noexcept {
    if (!name) return -1;
    const std::size_t count = field_count(a);
    for (std::size_t f = 0; f < count; ++f) {
      if (std::strcmp(field_name(a, f), name) == 0) return static_cast<int>(f);
    }
    return -1;
  }

  static bool struct_slot(const hyArray* a, std::size_t element, std::size_t field,
                          std::size_t& slot) noexcept {
    if (!a || a->class_id_ != hySTRUCT_CLASS) return false;
    const std::size_t nfields = field_count(a);
    if (field >= nfields || element >= a->number_of_elements_) return false;
    slot = element * nfields + field;
    return true;
  }

  static bool exclusive_data(const hyArray* a) noexcept {
    const DataBlock* d = block(a);
    return d && d->holders.load(std::memory_order_acquire) == 1;
  }

  static bool borrow_real(hyArray* a, void* p) noexcept {
    if (!a || !is_data_class(a->class_id_) || a->sparse_ || a->number_of_elements_ != 0 ||
        !exclusive_data(a)) {
      return false;
    }
    DataBlock& d = *a->data_;
    if (!d.real_borrowed && !d.real_inline) std::free(d.real);
    d.real = p;
    d.real_borrowed = true;
    d.real_inline = false;
    d.real_capacity = p ? SIZE_MAX : 0;
    return true;
  }

  static bool borrow_imag(hyArray* a, void* p) noexcept {
    if (!a || !is_numeric_class(a->class_id_) || a->sparse_ || !exclusive_data(a)) return false;
    DataBlock& d = *a->data_;
    if (!d.imag_borrowed && !d.imag_inline) std::free(d.imag);
    d.imag = p;
    d.imag_borrowed = p != nullptr;
    d.imag_inline = false;
    d.imag_capacity = p ? SIZE_MAX : 0;
    a->complex_ = p != nullptr;
    return true;
  }

  static hyArray* slot(const hyArray* a, std::size_t index) noexcept {
    const Slots* s = slots(a);
    if (!s || index >= s->values.size()) return nullptr;
    return s->values[index];
  }
  static const char* name(const hyArray* a) noexcept {
    if (a->class_id_ != hyOBJECT_CLASS && a->class_id_ != hyFUNCTION_CLASS) return nullptr;
    return a->extra_ ? a->extra_->name.c_str() : "";
  }
  static std::size_t nzmax(const hyArray* a) noexcept {
    const DataBlock* d = a && a->sparse_ ? a->data_ : nullptr;
    return d && d->sparse ? d->sparse->nzmax : 0;
  }
  static hyIndex* ir(const hyArray* a) noexcept {
    const DataBlock* d = block(a);
    return d && d->sparse ? d->sparse->ir : nullptr;
  }
  static hyIndex* jc(const hyArray* a) noexcept {
    const DataBlock* d = block(a);
    return d && d->sparse ? d->sparse->jc : nullptr;
  }
  static void set_scope(hyArray* a, int scope) noexcept {
    if (a) a->scope_ = scope;
  }

  // set_dimensions of a cell or struct: any count; slots past the new end
  // are freed with their values, new slots are unset.
  static bool resize_slots(hyArray& a, const std::size_t* dims, std::size_t ndim, std::size_t count) {
    std::size_t slot_count = count;
    if (!checked_multiply(count, a.class_id_ == hySTRUCT_CLASS ? field_count(&a) : 1, slot_count)) return false;
    auto& values = a.slots_->values;
    if (slot_count > values.size()) {
      values.resize(slot_count, nullptr);
    } else {
      for (std::size_t i = slot_count; i < values.size(); ++i) destroy(values[i]);
      values.resize(slot_count);
      values.shrink_to_fit();
    }
    settle(a, dims, ndim);
    a.number_of_elements_ = count;
    return true;
  }
};

}  // namespace hyarray::detail

using hyarray::detail::Access;
using hyarray::detail::DataBlock;

// ------------------------------------------------------------ hyArray members

// A header of 56 bytes takes one 64-byte block of the C library's allocator.
static_assert(sizeof(hyArray) <= 56, "keep the array header small");


std::size_t hyArray::get_number_of_contained_elements() const noexcept {
  if (hyarray::detail::is_container_class(class_id_)) return slots_ ? slots_->values.size() : 0;
  if (sparse_) {
    const hyIndex* jc = Access::jc(this);
    return jc ? jc[dims_[1]] : 0;
  }
  if (hyarray::detail::is_valueless_class(class_id_)) return 1;
  return number_of_elements_;
}

std::size_t hyArray::number_of_dimensions() const noexcept {
  return dims_pending_ ? extra_->pending.size() : ndim_;
}

const std::size_t* hyArray::dimensions() const noexcept {
  return dims_pending_ ? extra_->pending.data() : Access::settled_dims(*this);
}

void hyArray::_complete_opaque_dimensions() noexcept {
  if (!dims_pending_) return;
  std::vector<std::size_t>& pending = extra_->pending;
  if (pending.size() <= 2) {
    dims_[0] = pending[0];
    dims_[1] = pending[1];
    extra_->dims.clear();
    ndim_ = 2;
  } else {
    extra_->dims.swap(pending);
    dims_[0] = extra_->dims[0];
    dims_[1] = extra_->dims[1];
    ndim_ = static_cast<std::uint32_t>(extra_->dims.size());
  }
  pending.clear();
  dims_pending_ = false;
}

bool hyArray::set_dimensions(const std::size_t* dims, std::size_t ndim) noexcept {
  using namespace hyarray::detail;
  try {
    std::size_t count = 0;
    if (!count_elements(dims, ndim, count)) return false;
    if (sparse_) {
      // Two dimensions (after padding) and the same number of columns.
      if (ndim > 2 || (ndim == 2 ? dims[1] : 1) != dims_[1]) return false;
      dims_[0] = ndim > 0 ? dims[0] : 1;
      number_of_elements_ = count;
      return true;
    }
    if (is_container_class(class_id_)) return Access::resize_slots(*this, dims, ndim, count);
    if (is_valueless_class(class_id_)) {
      if (count != 1) return false;
      Access::settle(*this, dims, ndim);
      return true;
    }
    if (!data_) return false;
    const bool imag_present = data_->imag != nullptr;
    if (count > data_->real_capacity || (imag_present && count > data_->imag_capacity)) {
      return false;
    }
    if (data_->real_borrowed) {
      Access::extra(*this).pending = padded_dims(dims, ndim);
      dims_pending_ = true;
    } else {
      Access::settle(*this, dims, ndim);
      if (extra_) extra_->pending.clear();
      dims_pending_ = false;
    }
    number_of_elements_ = count;
    return true;
  } catch (...) {
    return false;
  }
}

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

hyIndex* hyGetIr(const hyArray* array) noexcept { return Access::ir(array); }

hyIndex* hyGetJc(const hyArray* array) noexcept { return Access::jc(array); }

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
