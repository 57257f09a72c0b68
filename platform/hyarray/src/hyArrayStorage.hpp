// The storage behind hyArray headers: data blocks shared by an array and
// its shared-data copies, the shared field names of structs, the slots of
// cells and structs, and the rarely needed extra fields; with the helpers
// that allocate, count and free them. Private to the array library.
#pragma once

#include "hyarray/hyArray.hpp"

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>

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



// Where what shares a header's allocation begins: a 16-byte boundary after
// the header, as malloc's own blocks are aligned.
constexpr std::size_t header_space = (sizeof(hyArray) + 15) & ~std::size_t{15};

// Creations left before the testing switch makes them fail; -1 = no limit.
inline std::atomic<long long> creations_left{-1};

inline bool creation_allowed() noexcept {
  long long left = creations_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (creations_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

inline bool checked_multiply(std::size_t a, std::size_t b, std::size_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

// Blocks of at least this many bytes are advised for transparent huge pages
// (their 2 MiB-aligned part): the first touch of a fresh 100 MB block costs
// some 25000 page faults in 4 KiB pages, and fifty in 2 MiB pages.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::size_t huge_block_bytes = 4 * huge_page_bytes;

// Bytes of `count` elements of `size` bytes (at least one element, so that
// present buffers are never null); false on overflow.
inline bool buffer_bytes(std::size_t count, std::size_t size, std::size_t& bytes) noexcept {
  if (count == 0) count = 1;
  return size != 0 && checked_multiply(count, size, bytes) && bytes <= static_cast<std::size_t>(PTRDIFF_MAX);
}

// Zeroed storage for `count` elements of `size` bytes, freed with
// std::free; null on overflow or when memory runs out.
inline void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (!buffer_bytes(count, size, bytes)) return nullptr;
  // The C library maps a large block afresh, zeroed and untouched: its
  // pages are taken only as they are written, so that an array filled from
  // a body given back as it is read costs about one copy at a time.
  void* const block = std::calloc(1, bytes);
  if (block == nullptr || bytes < huge_block_bytes) return block;
  // Only advice: without huge pages the block works the same.
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(huge_page_bytes - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  return block;
}

inline void release_block(DataBlock* d) noexcept {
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
inline OwnedBlock make_block(std::size_t count, std::size_t size, bool complex,
                             bool host_header = false) noexcept {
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
inline bool add_sparse_indices(DataBlock& d, std::size_t nzmax, std::size_t jc_count) noexcept {
  d.sparse = new (std::nothrow) DataBlock::Sparse;
  if (!d.sparse) return false;
  d.sparse->nzmax = nzmax;
  d.sparse->ir = static_cast<hyIndex*>(allocate_zeroed(nzmax, sizeof(hyIndex)));
  d.sparse->jc = static_cast<hyIndex*>(allocate_zeroed(jc_count, sizeof(hyIndex)));
  return d.sparse->ir && d.sparse->jc;
}

inline bool is_data_class(hyClassID id) noexcept {
  return id == hyLOGICAL_CLASS || id == hyCHAR_CLASS || (id >= hyDOUBLE_CLASS && id <= hyUINT64_CLASS);
}
inline bool is_numeric_class(hyClassID id) noexcept {
  return id >= hyDOUBLE_CLASS && id <= hyUINT64_CLASS;
}
inline bool is_valueless_class(hyClassID id) noexcept {
  return id == hyFUNCTION_CLASS || id == hyOPAQUE_CLASS || id == hyOBJECT_CLASS;
}
inline bool is_container_class(hyClassID id) noexcept { return id == hyCELL_CLASS || id == hySTRUCT_CLASS; }


// The element count of a dimension list: the product of the nonzero
// entries, 0 when any entry is 0; false when that product overflows or the
// list is null.
inline bool count_elements(const std::size_t* dims, std::size_t ndim, std::size_t& count) noexcept {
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
inline std::vector<std::size_t> padded_dims(const std::size_t* dims, std::size_t ndim) {
  std::vector<std::size_t> list(dims, dims + ndim);
  while (list.size() < 2) list.push_back(1);
  return list;
}

// The names `names[0]` to `names[count - 1]`, copied; null when memory
// runs out or the sizes overflow.
inline FieldNames* make_names(const char* const* names, std::size_t count) noexcept {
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

inline void retain_names(FieldNames* names) noexcept {
  if (names) names->holders.fetch_add(1, std::memory_order_relaxed);
}
inline void release_names(FieldNames* names) noexcept {
  if (names && names->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    names->~FieldNames();
    std::free(names);
  }
}

}  // namespace hyarray::detail
