// The host's array library: typed N-dimensional arrays (numeric, logical,
// char, sparse, cell, struct and a few opaque kinds) behind a C-style API.
//
// Ownership: every `hyCreate*`, `hyDuplicateArray` and
// `hyCreateSharedDataCopy` result belongs to the caller, who frees it with
// `hyDestroyArray` (or hands it to a cell or struct, which then owns it). A
// cell or struct owns its elements and frees them with itself. Arrays made by
// `hyCreateSharedDataCopy` share one reference-counted data block with their
// origin; the block is freed with its last holder, in whatever order they go.
// A borrowing array (`hySetBorrowedData`, `hySetImagData`) points at memory
// that it never frees.
//
// Thread safety: the library has no shared mutable state. One array (with
// its elements) is used by one thread at a time; concurrent reads of one
// array are safe. Arrays sharing a data block may live and die on different
// threads. Writing through the data of one holder of a shared block is seen
// by all holders: write only into arrays you hold alone. The host runtime's
// rule that arrays of a request are built under its global lock (see
// foundation/msg_svc/threadutil/CountedMutex.hpp) is the callers' concern.
//
// Failures: creation and copy functions return null when memory runs out or
// when the element count (the product of the nonzero dimensions, so that
// every partial product fits too), or the byte count, would overflow; they
// never throw. Other operations refuse bad input (null array, wrong class, index
// out of range) by returning false, null or 0 and changing nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Class of an array. Values 1 to 15 are the data classes; 16 to 18 are
// kinds that carry no element data and that the wire formats refuse. The
// underlying type is fixed, so any int converts to a hyClassID (and reads
// as an invalid class id).
enum hyClassID : int {
  hyUNKNOWN_CLASS = 0,
  hyCELL_CLASS = 1,
  hySTRUCT_CLASS = 2,
  hyLOGICAL_CLASS = 3,
  hyCHAR_CLASS = 4,
  hyVOID_CLASS = 5,
  hyDOUBLE_CLASS = 6,
  hySINGLE_CLASS = 7,
  hyINT8_CLASS = 8,
  hyUINT8_CLASS = 9,
  hyINT16_CLASS = 10,
  hyUINT16_CLASS = 11,
  hyINT32_CLASS = 12,
  hyUINT32_CLASS = 13,
  hyINT64_CLASS = 14,
  hyUINT64_CLASS = 15,
  hyFUNCTION_CLASS = 16,  // function handle: a function name, no data
  hyOPAQUE_CLASS = 17,    // opaque host value, no data
  hyOBJECT_CLASS = 18,    // class object: a class name, no data
};

enum hyComplexity : int {
  hyREAL = 0,
  hyCOMPLEX = 1,
};

// Element of a logical array: one byte, false or true.
using hyLogical = bool;
// Element of a char array: one UTF-16 code unit.
using hyChar = char16_t;
// Row index (`ir`) and column start (`jc`) of a sparse array.
using hyIndex = std::size_t;

namespace hyarray::detail {
struct DataBlock;
struct Slots;
struct Extra;
struct Access;
}  // namespace hyarray::detail

// One host array. Made only by the `hyCreate*` functions and freed only by
// `hyDestroyArray`; users see it through pointers.
//
// Dimensions: an array has at least two dimensions; a shorter list given to
// a creator or to `set_dimensions` is padded with 1 (no entries: 1x1; one
// entry n: n-by-1). Longer lists are kept as given, trailing 1s included.
//
// Pending dimensions: `set_dimensions` on an array whose real data is
// borrowed records the new list as pending, because the array cannot check
// it against storage it does not own; `_complete_opaque_dimensions()` makes
// it the array's settled list. Every reader (the members below and
// `hyGetNumberOfDimensions`, `hyGetDimensions`, `hyGetM`, `hyGetN`,
// `hyGetNumberOfElements`) answers with the same values either way; only
// `has_opaque_dimensions()` tells the states apart. A shared-data copy keeps
// its origin's state.
class hyArray {
 public:
  hyArray(const hyArray&) = delete;
  hyArray& operator=(const hyArray&) = delete;

  hyClassID class_id() const noexcept { return class_id_; }

  // Product of the dimensions (m * n for a sparse array).
  std::size_t get_number_of_elements() const noexcept { return number_of_elements_; }

  // Number of values the array holds beyond its shape: the slots of a cell
  // (one per element) or of a struct (elements x fields), the stored values
  // of a sparse array (its last column start), the elements of any other
  // data array, and 1 for a function handle, opaque value or class object.
  std::size_t get_number_of_contained_elements() const noexcept;

  std::size_t number_of_dimensions() const noexcept;
  // Points at number_of_dimensions() entries; valid until the next
  // set_dimensions or _complete_opaque_dimensions on this array.
  const std::size_t* dimensions() const noexcept;

  // True while dimensions set on a borrowing array are pending.
  bool has_opaque_dimensions() const noexcept { return dims_pending_; }
  // Settles pending dimensions; no effect when none are pending.
  // Requires: no other thread reads this array meanwhile.
  void _complete_opaque_dimensions() noexcept;

  // Gives the array a new dimension list (`ndim` entries at `dims`, padded
  // to two). Returns false and changes nothing when the product overflows,
  // or the array cannot take the shape:
  // - owned numeric, logical or char data: the new element count exceeds the
  //   storage (a reshape within the storage is fine);
  // - borrowed data: any count is taken (the lender promises the memory; a
  //   borrowed null holds none) and the list becomes pending; an owned
  //   imaginary part still bounds the count;
  // - cell or struct: any count; slots past the new end are freed with
  //   their values, new slots are unset;
  // - sparse: exactly two dimensions and the same number of columns;
  // - function handle, opaque value, class object: one element only.
  // Requires: `dims` points at `ndim` entries (may be null when ndim is 0).
  bool set_dimensions(const std::size_t* dims, std::size_t ndim) noexcept;

  bool is_sparse() const noexcept { return sparse_; }
  // Complex flag set and imaginary buffer present.
  bool is_complex() const noexcept;
  // The real (or the imaginary) buffer is borrowed, not owned.
  bool is_data_borrowed() const noexcept;
  // Scope number given by hySetArrayScope; 0 (temporary) for new arrays.
  int scope() const noexcept { return scope_; }

 private:
  friend struct hyarray::detail::Access;

  hyArray() noexcept : data_(nullptr) {}
  // Trivial: what an array holds and its storage are freed by the library
  // (hyDestroyArray), since the storage may be shared with its slots or be
  // part of its data block's allocation.
  ~hyArray() = default;

  // Small by design: a host session holds millions of arrays (the fields
  // of a large struct, the elements of a large cell). The two dimensions of
  // a matrix live here; a longer list, pending dimensions and names live in
  // extra_, made only for the arrays that have them. A new data array's
  // header lives in its data block's allocation, a container's slots in the
  // header's: a small array takes one allocation.
  hyClassID class_id_ = hyUNKNOWN_CLASS;
  bool complex_ = false;
  bool sparse_ = false;
  bool dims_pending_ = false;
  bool hosted_ = false;  // in data_'s allocation
  int scope_ = 0;
  std::uint32_t ndim_ = 2;                  // of the settled list
  std::size_t number_of_elements_ = 0;
  std::size_t dims_[2] = {0, 0};            // the settled list when ndim_ is 2
  union {
    hyarray::detail::DataBlock* data_;      // numeric, logical, char, sparse
    hyarray::detail::Slots* slots_;         // cell and struct
  };
  hyarray::detail::Extra* extra_ = nullptr;
};

// ---------------------------------------------------------------- creation
// Every creator returns a new array that the caller owns, with zeroed data,
// or null when memory runs out, the sizes overflow, or the request makes no
// sense (named per function). Complex arrays have both buffers present, also
// when they have no elements.

// Numeric, logical or char array of `ndim` dimensions at `dims`.
// Returns null for a class other than logical, char, double, single and the
// eight integers, and for a complex logical or char array.
hyArray* hyCreateNumericArray(std::size_t ndim, const std::size_t* dims, hyClassID class_id,
                              hyComplexity complexity) noexcept;
// m-by-n form of hyCreateNumericArray.
hyArray* hyCreateNumericMatrix(std::size_t m, std::size_t n, hyClassID class_id,
                               hyComplexity complexity) noexcept;
hyArray* hyCreateCharArray(std::size_t ndim, const std::size_t* dims) noexcept;
hyArray* hyCreateLogicalMatrix(std::size_t m, std::size_t n) noexcept;
hyArray* hyCreateLogicalScalar(bool value) noexcept;
hyArray* hyCreateDoubleMatrix(std::size_t m, std::size_t n, hyComplexity complexity) noexcept;
hyArray* hyCreateDoubleScalar(double value) noexcept;
// 1-by-N char array of the UTF-16 form of UTF-8 `text` (N code units; 1x0
// for ""). Returns null for a null `text`.
hyArray* hyCreateString(const char* text) noexcept;

// Cell array with every slot unset.
hyArray* hyCreateCellArray(std::size_t ndim, const std::size_t* dims) noexcept;
hyArray* hyCreateCellMatrix(std::size_t m, std::size_t n) noexcept;

// Struct array with `nfields` fields named by `names` (copied), every slot
// unset. Returns null for a null name or a name given twice.
hyArray* hyCreateStructArray(std::size_t ndim, const std::size_t* dims, std::size_t nfields,
                             const char* const* names) noexcept;
hyArray* hyCreateStructMatrix(std::size_t m, std::size_t n, std::size_t nfields,
                              const char* const* names) noexcept;

// m-by-n sparse double array with room for `nzmax` stored values (0 is
// allowed and kept); `jc` holds n + 1 zeros, so no value is stored yet.
hyArray* hyCreateSparse(std::size_t m, std::size_t n, std::size_t nzmax,
                        hyComplexity complexity) noexcept;
// Sparse logical form of hyCreateSparse (always real).
hyArray* hyCreateSparseLogicalMatrix(std::size_t m, std::size_t n, std::size_t nzmax) noexcept;

// 1x1 function handle naming `function_name` (null reads as "").
hyArray* hyCreateFunctionHandle(const char* function_name) noexcept;
// 1x1 opaque host value.
hyArray* hyCreateOpaque() noexcept;
// 1x1 object of the class `class_name` (null reads as "").
hyArray* hyCreateClassObject(const char* class_name) noexcept;

// ------------------------------------------------------------------ copies

// Deep copy: new storage for the data and new copies of every element. The
// copy of a borrowing array owns its data; pending dimensions are settled
// in the copy. Returns null for a null `array` or when memory runs out.
hyArray* hyDuplicateArray(const hyArray* array) noexcept;

// Copy that shares `array`'s data block (numeric, logical, char and sparse
// data); the block lives until its last holder is destroyed. A cell or
// struct copy gets its own slots holding shared-data copies of the elements.
// A copy of a borrowing array borrows the same memory. Returns null for a
// null `array` or when memory runs out.
hyArray* hyCreateSharedDataCopy(const hyArray* array) noexcept;

// Frees `array`, its elements, and its data unless borrowed or still shared.
// No effect for null.
// Requires: `array` is not held by a cell or struct.
void hyDestroyArray(hyArray* array) noexcept;

// ------------------------------------------------------------------ filling
// The setters take ownership of `value` when they return true, freeing the
// value previously in the slot (setting the value already there changes
// nothing). When they return false (null or wrong-class array, index out of
// range, unknown field, `value` being the array itself) nothing changes
// and `value` still belongs to the caller. `value` may be null (unsets the
// slot).
// Requires: `value` is held by no other array or slot.

// Slot `index` of a cell, or slot `index` (= element * fields + field) of a
// struct.
bool hySetCell(hyArray* array, std::size_t index, hyArray* value) noexcept;
// Field `name` of struct element `element`.
bool hySetField(hyArray* array, std::size_t element, const char* name, hyArray* value) noexcept;
// Field number `field` of struct element `element`.
bool hySetFieldByNumber(hyArray* array, std::size_t element, std::size_t field,
                        hyArray* value) noexcept;

// Records the scope number of `array`: 0 is the temporary scope of a call's
// arguments and results. The number is bookkeeping for the host: nothing is
// freed automatically by scope. No effect for null.
void hySetArrayScope(hyArray* array, int scope) noexcept;
int hyGetArrayScope(const hyArray* array) noexcept;

// ---------------------------------------------------------------- borrowing

// Points the real data of a numeric, logical or char array with no elements
// (typically made 0x0) at `data`, marked not owned; then give it its shape
// with set_dimensions. Returns false and changes nothing for a sparse,
// cell, struct or other-class array, one with elements, or one whose data
// block is shared.
// Requires: `data` holds as many elements as the shapes set later claim and
// outlives the array and every shared-data copy of it.
bool hySetBorrowedData(hyArray* array, void* data) noexcept;
// Points the imaginary data of a numeric array (not logical or char) at
// `data`, marked not owned, which makes it complex; a null `data` makes it
// real. An owned imaginary buffer is freed. Returns false and changes
// nothing for other arrays or one whose data block is shared.
// Requires: as for hySetBorrowedData.
bool hySetImagData(hyArray* array, void* data) noexcept;
// True when the real or the imaginary data of `array` is borrowed.
bool hyIsDataBorrowed(const hyArray* array) noexcept;

// --------------------------------------------------------------- inspection
// Null `array` reads as unknown class, no dimensions, no data.

hyClassID hyGetClassID(const hyArray* array) noexcept;
// Name of a class: "double", "single", "logical", "char", "cell", "struct",
// "int8" ... "uint64", "function_handle", "opaque", "object", "void",
// "unknown" (also for ids outside the enum).
const char* hyGetClassNameOf(hyClassID class_id) noexcept;
// The class object's class name, the function handle's function name, or
// the class's name for every other array.
const char* hyGetClassName(const hyArray* array) noexcept;
// Bytes per element of the data buffers; 0 for classes without data.
std::size_t hyGetElementSizeOf(hyClassID class_id) noexcept;
std::size_t hyGetElementSize(const hyArray* array) noexcept;

std::size_t hyGetNumberOfDimensions(const hyArray* array) noexcept;
const std::size_t* hyGetDimensions(const hyArray* array) noexcept;
std::size_t hyGetNumberOfElements(const hyArray* array) noexcept;
// First dimension.
std::size_t hyGetM(const hyArray* array) noexcept;
// Product of all dimensions but the first (the columns of a matrix).
std::size_t hyGetN(const hyArray* array) noexcept;

bool hyIsComplex(const hyArray* array) noexcept;
bool hyIsSparse(const hyArray* array) noexcept;
bool hyIsEmpty(const hyArray* array) noexcept;
bool hyIsNumeric(const hyArray* array) noexcept;  // double, single, integers

// Real and imaginary buffers (null when absent). Owned buffers hold at
// least one element.
void* hyGetData(const hyArray* array) noexcept;
void* hyGetImagData(const hyArray* array) noexcept;

// Sparse storage: nzmax row indices, n + 1 column starts (null for a
// non-sparse array).
hyIndex* hyGetIr(const hyArray* array) noexcept;
hyIndex* hyGetJc(const hyArray* array) noexcept;
std::size_t hyGetNzmax(const hyArray* array) noexcept;

// Value in slot `index` of a cell or struct; null when unset, out of range
// or not a cell or struct. The value stays owned by `array`.
hyArray* hyGetCell(const hyArray* array, std::size_t index) noexcept;
hyArray* hyGetFieldByNumber(const hyArray* array, std::size_t element,
                            std::size_t field) noexcept;
hyArray* hyGetField(const hyArray* array, std::size_t element, const char* name) noexcept;
std::size_t hyGetNumberOfFields(const hyArray* array) noexcept;
// Name of field `field`; null when out of range or not a struct. Valid as
// long as the array.
const char* hyGetFieldNameByNumber(const hyArray* array, std::size_t field) noexcept;
// Number of the field `name`, or -1 when absent or not a struct.
int hyGetFieldNumber(const hyArray* array, const char* name) noexcept;
