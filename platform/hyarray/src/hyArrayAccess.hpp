// The one friend of hyArray: every operation that reaches into a header,
// its data block or its slots. Private to the array library; the C
// functions of hyArray.hpp are thin wrappers around it.
#pragma once

#include "hyArrayStorage.hpp"

#include "hyarray/hyArray.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fl/i18n/codecvt.hpp"

namespace hyarray::detail {

// Creates, copies, fills, resizes and frees array headers together with what they hold. A data
// array holds a reference-counted DataBlock, a cell or struct holds Slots that own other arrays,
// and the remaining classes have at most a name. New arrays are built inside an Owned pointer and
// released to the caller as the last step, so a failure midway frees what was built and yields
// null. Copying either clones the buffers (duplicate) or adds a holder to the same block
// (shared_copy), which is why the borrow functions refuse a block with more than one holder.
struct Access {
  // Plain delete would not fit: headers come from malloc or sit inside a data block's allocation.
  struct Destroy {
    void operator()(hyArray* a) const noexcept { destroy(a); }
  };
  using Owned = std::unique_ptr<hyArray, Destroy>;

  // A header of class `id`; a container's comes with its (empty) slots in
  // the same allocation.
  static Owned make(hyClassID id) {
    // Each header made, here or in make_hosted, uses up one creation while a limit is set.
    // Duplicating a cell with three numeric values needs four, so with three left the copy fails
    // and its partial result is freed.
    if (!creation_allowed()) return nullptr;
    const bool container = is_container_class(id);
    // The slots start at the rounded header size, so a container must ask for header_space and not
    // sizeof(hyArray); a 100-byte header, say, would round up to 112.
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
    // Steps back from the block to the start of the allocation. `d` still owns the memory here;
    // the release() below hands its initial holder count of one to the array.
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
        // Nested cells and structs are freed depth first; unset slots are null and return at once.
        for (hyArray* value : slots->values) destroy(value);
        release_names(slots->names);
        slots->~Slots();
      }
      a->~hyArray();
      std::free(a);
      return;
    }
    // Both fields are read before the destructor ends the header's life; for a hosted header,
    // release_block may also free the very bytes they lie in.
    DataBlock* const d = a->data_;
    const bool hosted = a->hosted_;
    a->~hyArray();
    // With two holders the first call only lowers the count from 2 to 1, and a hosted header's
    // bytes stay allocated until the second. Acquire-release ordering makes the other holders'
    // writes complete before the last one frees the block.
    if (d && d->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) release_block(d);
    if (!hosted) std::free(a);
  }

  static DataBlock* block(const hyArray* a) noexcept {
    return a && !is_container_class(a->class_id_) ? a->data_ : nullptr;
  }
  static Slots* slots(const hyArray* a) noexcept {
    return a && is_container_class(a->class_id_) ? a->slots_ : nullptr;
  }
  // Allocates on first use and can throw std::bad_alloc; destroy deletes the result.
  static Extra& extra(hyArray& a) {
    if (!a.extra_) a.extra_ = new Extra;
    return *a.extra_;
  }

  // Makes the padded `dims` the settled list of `a`.
  // Throws: std::bad_alloc.
  static void settle(hyArray& a, const std::size_t* dims, std::size_t ndim) {
    // Missing entries become 1: an empty list settles as 1x1 and {5} as 5x1.
    if (ndim <= 2) {
      a.dims_[0] = ndim > 0 ? dims[0] : 1;
      a.dims_[1] = ndim > 1 ? dims[1] : 1;
      if (a.extra_) a.extra_->dims.clear();
      a.ndim_ = 2;
      return;
    }
    // The long list is stored before ndim_ goes above 2, because settled_dims then reads extra_
    // without a check and this is the step that can throw.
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
    // The pending list is read through extra_ unchecked, so `pending` may be true only while
    // src.dims_pending_ is set, as copy_header_fields ensures.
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
      // {2, 3, 4} gives 24 elements. {2, 0, 4} gives 0, yet the block still has room for one, so
      // its buffer pointer is not null.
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
    // The full product must fit although only nzmax values are stored, since number_of_elements_
    // records it. A 3x4 array with nzmax 6 counts 12 elements and has 6 values, 6 row indices and
    // 5 column starts.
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
      // `d` still owns the block, so a failure here frees the values and whichever index list was
      // obtained.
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
          // Sixteen fields cost at most 120 comparisons.
          for (std::size_t f = 1; f < nfields; ++f) {
            for (std::size_t g = 0; g < f; ++g) {
              if (std::strcmp(names[f], names[g]) == 0) return nullptr;
            }
          }
        } else {
          // The views point into the caller's strings, which suffices because the set is gone
          // before the names are copied.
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
      // One slot per field of each element: a 2x3 struct with 4 fields needs 24. Refusing overflow
      // here lets struct_slot compute an index without checking again.
      if (id == hySTRUCT_CLASS && !checked_multiply(count, nfields, slot_count)) return nullptr;
      Owned a = make(id);
      if (!a) return nullptr;
      // Zero fields still yield a block with a count of 0, so null means failure. Once stored in
      // the header, the names are released with it if a later step throws.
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
      // An empty name is not stored, which spares the Extra; name() answers "" without one.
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
    // With settle_pending the copy takes the pending list as its settled one; otherwise it carries
    // both lists and stays pending.
    settle_from(*a, src, settle_pending && src.dims_pending_);
    if (!settle_pending && src.dims_pending_) {
      extra(*a).pending = src.extra_->pending;
      a->dims_pending_ = true;
    }
    if (src.extra_ && !src.extra_->name.empty()) extra(*a).name = src.extra_->name;
    if (is_container_class(src.class_id_)) {
      // The names are attached after the steps that can throw and counted at once. Were the header
      // destroyed in between, release_names would drop a holder that was never added.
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
        // Sparse buffers hold nzmax values, not rows times columns, so using the element count
        // could read past their end.
        const std::size_t count = src->sparse_ ? nzmax : src->number_of_elements_;
        const bool complex = src->is_complex();
        Owned a = make_hosted(src->class_id_, count, size, complex);
        if (!a) return nullptr;
        copy_header_fields(*a, *src, true);
        DataBlock& d = *a->data_;
        // The new buffer is already zeroed, so a null source leaves zeros. Borrowed data becomes
        // an owned copy here.
        if (s->real && count > 0) std::memcpy(d.real, s->real, count * size);
        if (complex && count > 0) std::memcpy(d.imag, s->imag, count * size);
        a->complex_ = complex;
        if (s->sparse) {
          const std::size_t jc_count = src->dims_[1] + 1;
          if (!add_sparse_indices(d, nzmax, jc_count)) return nullptr;
          if (count > 0) std::memcpy(d.sparse->ir, s->sparse->ir, count * sizeof(hyIndex));
          // Copied even when nzmax is 0, since the column starts exist regardless.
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
          // Unset slots stay null. On failure the values copied so far belong to `a` and are freed
          // with it.
          if (s->values[i] && !(values[i] = duplicate(s->values[i]))) return nullptr;
        }
      }
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  // A container gets slots of its own, each filled with a shared copy of the value, recursively
  // down to data arrays that hold the same block. Pending dimensions are carried over unsettled.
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
        // Relaxed ordering is enough because `src` already holds the block, so it cannot be freed
        // meanwhile.
        d->holders.fetch_add(1, std::memory_order_relaxed);
        a->data_ = d;
      }
      return a.release();
    } catch (...) {
      return nullptr;
    }
  }

  // Takes ownership of `value` only when it returns true; on false the caller still has to destroy
  // it. A null value empties the slot.
  static bool set_slot(hyArray* a, std::size_t index, hyArray* value) noexcept {
    Slots* s = slots(a);
    if (!s || index >= s->values.size() || value == a) return false;
    hyArray*& slot = s->values[index];
    // Storing the value that is already there must not destroy it first.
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
    // For fields "x" and "yy" the offsets are 0 and 2, as each name is followed by its NUL.
    return names.text() + names.offsets()[f];
  }

  static int field_number(const hyArray* a, const char* name) noexcept {
    if (!name) return -1;
    const std::size_t count = field_count(a);
    for (std::size_t f = 0; f < count; ++f) {
      // create_slots refuses duplicate names, so the first match is the only one.
      if (std::strcmp(field_name(a, f), name) == 0) return static_cast<int>(f);
    }
    return -1;
  }

  static bool struct_slot(const hyArray* a, std::size_t element, std::size_t field,
                          std::size_t& slot) noexcept {
    if (!a || a->class_id_ != hySTRUCT_CLASS) return false;
    const std::size_t nfields = field_count(a);
    if (field >= nfields || element >= a->number_of_elements_) return false;
    // An element's fields lie side by side: with 3 fields, field 1 of element 2 is slot 7.
    slot = element * nfields + field;
    return true;
  }

  static bool exclusive_data(const hyArray* a) noexcept {
    const DataBlock* d = block(a);
    // Acquire pairs with the release in destroy, so a count of 1 also means that former holders'
    // writes are visible.
    return d && d->holders.load(std::memory_order_acquire) == 1;
  }

  static bool borrow_real(hyArray* a, void* p) noexcept {
    // The block must be unshared, because swapping its buffer would change the data of each shared
    // copy too.
    if (!a || !is_data_class(a->class_id_) || a->sparse_ || a->number_of_elements_ != 0 ||
        !exclusive_data(a)) {
      return false;
    }
    DataBlock& d = *a->data_;
    if (!d.real_borrowed && !d.real_inline) std::free(d.real);
    d.real = p;
    // Set for a null `p` as well, unlike the imaginary flag below; the capacity of 0 then says
    // that there is no room.
    d.real_borrowed = true;
    d.real_inline = false;
    d.real_capacity = p ? SIZE_MAX : 0;
    return true;
  }

  static bool borrow_imag(hyArray* a, void* p) noexcept {
    // The array need not be empty here, so a non-null `p` must cover number_of_elements_ values:
    // duplicate copies that many.
    if (!a || !is_numeric_class(a->class_id_) || a->sparse_ || !exclusive_data(a)) return false;
    DataBlock& d = *a->data_;
    if (!d.imag_borrowed && !d.imag_inline) std::free(d.imag);
    d.imag = p;
    d.imag_borrowed = p != nullptr;
    d.imag_inline = false;
    d.imag_capacity = p ? SIZE_MAX : 0;
    // A null `p` turns the array back into a real one.
    a->complex_ = p != nullptr;
    return true;
  }

  static hyArray* slot(const hyArray* a, std::size_t index) noexcept {
    const Slots* s = slots(a);
    if (!s || index >= s->values.size()) return nullptr;
    return s->values[index];
  }
  static const char* name(const hyArray* a) noexcept {
    // Reads the header at once, so `a` must not be null.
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
    // Overflow is refused before anything changes. Cutting a struct with 2 fields from 3 elements
    // to 2 keeps slots 0 to 3 and frees 4 and 5.
    if (!checked_multiply(count, a.class_id_ == hySTRUCT_CLASS ? field_count(&a) : 1, slot_count)) return false;
    auto& values = a.slots_->values;
    if (slot_count > values.size()) {
      // Existing values keep their flat index whatever the new shape.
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
