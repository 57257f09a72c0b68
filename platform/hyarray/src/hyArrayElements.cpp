// Filling, borrowing and inspecting arrays: the element access of the
// hyArray functions.
#include "hyarray/hyArray.hpp"

#include "hyArrayAccess.hpp"

#include <cstring>

using hyarray::detail::Access;
using hyarray::detail::DataBlock;

// ------------------------------------------------------------------- filling

bool hySetCell(hyArray* array, std::size_t index, hyArray* value) noexcept {
  // Any container is accepted, so for a struct `index` is the flat slot number that struct_slot
  // computes.
  return Access::set_slot(array, index, value);
}

bool hySetField(hyArray* array, std::size_t element, const char* name, hyArray* value) noexcept {
  // Searches the names one by one on each call; a loop over many elements can look the number up
  // once and use hySetFieldByNumber.
  const int field = Access::field_number(array, name);
  // A null array, a non-struct, a null name and an unknown field all arrive here as -1.
  if (field < 0) return false;
  return hySetFieldByNumber(array, element, static_cast<std::size_t>(field), value);
}

bool hySetFieldByNumber(hyArray* array, std::size_t element, std::size_t field,
                        hyArray* value) noexcept {
  std::size_t slot = 0;
  // Field and element are checked separately because set_slot sees only the flat index: with 3
  // fields, field 4 of element 0 would otherwise land in field 1 of element 1.
  if (!Access::struct_slot(array, element, field, slot)) return false;
  return Access::set_slot(array, slot, value);
}

void hySetArrayScope(hyArray* array, int scope) noexcept { Access::set_scope(array, scope); }

int hyGetArrayScope(const hyArray* array) noexcept { return array ? array->scope() : 0; }

// ----------------------------------------------------------------- borrowing

bool hySetBorrowedData(hyArray* array, void* data) noexcept {
  // The lender keeps ownership, so `data` must outlive this array and its shared copies, or be
  // replaced first.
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
  // The unknown class for null carries through to the callers: hyGetClassName then answers
  // "unknown" and hyGetElementSize 0.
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
    // Listed instead of a default label, so that compilers can warn when an enumerator is not
    // handled; other values also end at "unknown".
    case hyUNKNOWN_CLASS: break;
  }
  return "unknown";
}

const char* hyGetClassName(const hyArray* array) noexcept {
  // Access::name dereferences its argument, hence the null test first. The result is tested as a
  // pointer, so an empty stored name is still returned.
  if (const char* name = array ? Access::name(array) : nullptr) return name;
  return hyGetClassNameOf(hyGetClassID(array));
}

// For a complex array this is the size of one part, as real and imaginary values lie in separate
// buffers.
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
    // Zero marks a class without a data buffer; buffer_bytes refuses that size, so make_block
    // returns null for it.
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
  // Entry 0 exists even for an array created with an empty list, because settle pads it to 1x1.
  return array ? array->dimensions()[0] : 0;
}

std::size_t hyGetN(const hyArray* array) noexcept {
  if (!array) return 0;
  const std::size_t* dims = array->dimensions();
  std::size_t n = 1;
  // Folds the dimensions after the first into one column count: 2x3x4 gives 12, so that M times N
  // is the element count.
  for (std::size_t i = 1; i < array->number_of_dimensions(); ++i) n *= dims[i];
  return n;
}

bool hyIsComplex(const hyArray* array) noexcept { return array && array->is_complex(); }

bool hyIsSparse(const hyArray* array) noexcept { return array && array->is_sparse(); }

// A null array counts as empty, since its element count is reported as 0.
bool hyIsEmpty(const hyArray* array) noexcept { return hyGetNumberOfElements(array) == 0; }

bool hyIsNumeric(const hyArray* array) noexcept {
  // Char and logical arrays are not numeric, although they hold data.
  return hyarray::detail::is_numeric_class(hyGetClassID(array));
}

void* hyGetData(const hyArray* array) noexcept {
  const DataBlock* d = Access::block(array);
  // An empty array can still return a non-null pointer, so this is no test for emptiness. Writing
  // through it also changes the shared copies, which hold the same block.
  return d ? d->real : nullptr;
}

void* hyGetImagData(const hyArray* array) noexcept {
  const DataBlock* d = Access::block(array);
  // A block exists only for a non-null array, so testing `d` first protects the is_complex() call.
  return d && array->is_complex() ? d->imag : nullptr;
}

hyIndex* hyGetIr(const hyArray* array) noexcept { return Access::ir(array); }

// Column c owns the entries from jc[c] up to, but not including, jc[c + 1]: starts of 0, 2, 2, 3
// mean two entries, none, then one.
hyIndex* hyGetJc(const hyArray* array) noexcept { return Access::jc(array); }

// This is the room allocated for entries, not the number in use.
std::size_t hyGetNzmax(const hyArray* array) noexcept { return Access::nzmax(array); }

hyArray* hyGetCell(const hyArray* array, std::size_t index) noexcept {
  // The result still belongs to the container: the caller must not destroy it, and it is gone once
  // the slot is given another value.
  return Access::slot(array, index);
}

hyArray* hyGetFieldByNumber(const hyArray* array, std::size_t element,
                            std::size_t field) noexcept {
  std::size_t slot = 0;
  // Null is returned for a bad index and for an unset field alike; the element and field counts
  // tell them apart.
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
  // The text lies in the names block shared by the struct's copies and stays valid while one of
  // them exists.
  return Access::field_name(array, field);
}

int hyGetFieldNumber(const hyArray* array, const char* name) noexcept {
  return Access::field_number(array, name);
}
