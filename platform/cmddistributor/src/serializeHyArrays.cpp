/*
 * Turns a list of host arrays into one byte buffer and rebuilds equivalent arrays from it.
 * serializeHyArrays drives a Writer that appends arrays depth first, and deserializeHyArrays
 * drives a Reader that moves one cursor over the same bytes, so the two must write and read the
 * fields in the same order. The Reader reports input that breaks the layout through malformed, as
 * std::invalid_argument, and arrays already built are freed by their owning pointers. Function
 * handles and objects travel by name alone.
 */
#include "cmddistributor/detail/serializeHyArrays.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

// Layout (native byte order; the form never leaves the process):
//   magic "KZHA", u64 count, then count arrays.
//   array: u8 present (0: null, nothing follows); i32 class id; u8 complex;
//          u8 sparse; u64 ndim; ndim x u64 dims; then by kind
//     dense data:  elements x element size bytes (real), again for imag
//     sparse:      u64 nnz; (n + 1) x u64 jc; nnz x u64 ir; nnz values
//                  (real, then imag)
//     cell:        one array per slot
//     struct:      u64 nfields; per field u64 length + name bytes; then
//                  one array per slot (element x fields + field)
//     function handle, object: u64 length + name bytes
//     opaque:      nothing
namespace cmddistributor::detail {

namespace {

constexpr char magic[4] = {'K', 'Z', 'H', 'A'};
// Bounds the recursion of Reader::array, so that input nested too deeply ends in an exception and
// not in a stack overflow. Top-level arrays are at depth 0, and depth 256 is still accepted.
constexpr std::size_t max_depth = 256;

// Appends to a vector it only refers to, so the vector must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::vector<std::byte>& out) : out_(out) {}

  void raw(const void* data, std::size_t size) {
    // resize and memcpy rather than insert: g++ 12 at -O2 warns falsely
    // (-Wstringop-overflow) about insert into the still empty vector.
    const std::size_t at = out_.size();
    // The old size is read before the resize because the new bytes begin there. Size 0 skips
    // memcpy, which requires valid pointers even for zero bytes.
    out_.resize(at + size);
    if (size != 0) std::memcpy(out_.data() + at, data, size);
  }
  template <class T>
  void value(T v) {
    // The object bytes go out unchanged, so T must be trivially copyable, and its width becomes
    // part of the layout. Callers therefore name a fixed-width type and do not let a size_t or
    // bool argument choose it.
    raw(&v, sizeof v);
  }
  void text(const char* s) {
    const std::size_t n = std::strlen(s);
    value<std::uint64_t>(n);
    raw(s, n);
  }

  void array(const hyArray* a) {
    // This byte is also the least that an array can take. The Reader counts on that minimum when
    // it compares slot counts with the bytes left.
    value<std::uint8_t>(a != nullptr);
    if (a == nullptr) return;
    const hyClassID id = hyGetClassID(a);
    const bool complex = hyIsComplex(a);
    const bool sparse = hyIsSparse(a);
    value<std::int32_t>(id);
    value<std::uint8_t>(complex);
    value<std::uint8_t>(sparse);
    const std::size_t ndim = hyGetNumberOfDimensions(a);
    const std::size_t* dims = hyGetDimensions(a);
    value<std::uint64_t>(ndim);
    for (std::size_t i = 0; i < ndim; ++i) value<std::uint64_t>(dims[i]);
    const std::size_t element_size = hyGetElementSize(a);
    // Sparse arrays leave before the class switch: a sparse double has the same class id as a
    // dense one, but its stored values number jc[n], not rows times columns.
    if (sparse) {
      const std::size_t n = hyGetN(a);
      const hyIndex* jc = hyGetJc(a);
      // The last column start is the number of stored entries, so unused capacity is not written.
      // Columns with 2, 0 and 1 entries have the starts 0, 2, 2, 3, which gives nnz 3.
      const std::size_t nnz = jc[n];
      value<std::uint64_t>(nnz);
      for (std::size_t j = 0; j <= n; ++j) value<std::uint64_t>(jc[j]);
      const hyIndex* ir = hyGetIr(a);
      for (std::size_t k = 0; k < nnz; ++k) value<std::uint64_t>(ir[k]);
      raw(hyGetData(a), nnz * element_size);
      if (complex) raw(hyGetImagData(a), nnz * element_size);
      return;
    }
    switch (id) {
      case hyCELL_CLASS:
        for (std::size_t i = 0; i < hyGetNumberOfElements(a); ++i) array(hyGetCell(a, i));
        return;
      case hySTRUCT_CLASS: {
        const std::size_t fields = hyGetNumberOfFields(a);
        value<std::uint64_t>(fields);
        for (std::size_t k = 0; k < fields; ++k) text(hyGetFieldNameByNumber(a, k));
        // All fields of one element come before the next element. With 3 fields, field 1 of
        // element 2 is slot 2 x 3 + 1 = 7, the flat index that the Reader passes to hySetCell.
        for (std::size_t i = 0; i < hyGetNumberOfElements(a); ++i) {
          for (std::size_t k = 0; k < fields; ++k) array(hyGetFieldByNumber(a, i, k));
        }
        return;
      }
      case hyFUNCTION_CLASS:
      case hyOBJECT_CLASS:
        text(hyGetClassName(a));
        return;
      case hyOPAQUE_CLASS:
        return;
      default: {
        const std::size_t bytes = hyGetNumberOfElements(a) * element_size;
        if (bytes != 0) {
          raw(hyGetData(a), bytes);
          if (complex) raw(hyGetImagData(a), bytes);
        }
        return;
      }
    }
  }

 private:
  std::vector<std::byte>& out_;
};

[[noreturn]] void malformed(const char* what) {
  throw std::invalid_argument(std::string("Malformed serialized host arrays: ") + what + ".");
}

// Gives a new array an owner at once, so that a later throw frees it, and reports a null from the
// create call as out of memory.
matrix::array_ptr created(hyArray* a) {
  if (a == nullptr) throw std::bad_alloc();
  return matrix::from_veltra(a);
}

// Borrows the bytes, which must stay in place while it reads. Each advance of p_ follows a need
// check, so the cursor cannot pass end_.
class Reader {
 public:
  explicit Reader(const std::vector<std::byte>& in) : p_(in.data()), end_(in.data() + in.size()) {}

  void raw(void* data, std::size_t size) {
    need(size);
    if (size != 0) std::memcpy(data, p_, size);
    p_ += size;
  }
  template <class T>
  T value() {
    T v;
    raw(&v, sizeof v);
    return v;
  }
  std::size_t size() {
    const std::uint64_t v = value<std::uint64_t>();
    if (v > std::numeric_limits<std::size_t>::max()) malformed("size out of range");
    return static_cast<std::size_t>(v);
  }
  std::string text() {
    const std::size_t n = size();
    // Checked before the string is built, so an absurd length is reported as truncated input and
    // does not first ask for that much memory.
    need(n);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // At least `count` items of `item_size` bytes must be left.
  void need_items(std::size_t count, std::size_t item_size) {
    // Dividing avoids the overflow that count times item_size could have. With 20 bytes left and
    // items of 8 bytes, 2 items pass and 3 do not.
    if (item_size != 0 && count > left() / item_size) malformed("truncated");
  }
  bool at_end() const noexcept { return p_ == end_; }

  matrix::array_ptr array(std::size_t depth) {
    if (depth > max_depth) malformed("nested too deeply");
    if (value<std::uint8_t>() == 0) return nullptr;
    const auto id = static_cast<hyClassID>(value<std::int32_t>());
    const bool complex = value<std::uint8_t>() != 0;
    const bool sparse = value<std::uint8_t>() != 0;
    const hyComplexity complexity = complex ? hyCOMPLEX : hyREAL;
    const std::size_t ndim = size();
    need_items(ndim, sizeof(std::uint64_t));
    std::vector<std::size_t> dims(ndim);
    std::size_t elements = 1;
    for (auto& d : dims) {
      d = size();
      // Tests the product before forming it, so it cannot wrap to a small number that would pass
      // the later checks. A zero dimension skips the division and makes the product 0.
      if (d != 0 && elements > std::numeric_limits<std::size_t>::max() / d) malformed("too many elements");
      elements *= d;
    }
    if (ndim < 2) malformed("fewer than two dimensions");
    if (sparse) return sparse_array(id, complexity, dims);
    switch (id) {
      case hyCELL_CLASS: {
        // Each slot takes at least its presence byte, so a count above the bytes left is refused
        // before the cell is allocated.
        need_items(elements, 1);
        matrix::array_ptr a = created(hyCreateCellArray(ndim, dims.data()));
        for (std::size_t i = 0; i < elements; ++i) {
          matrix::array_ptr v = array(depth + 1);
          // Ownership passes to the cell only when hySetCell reports success; otherwise v keeps
          // the array and frees it.
          if (hySetCell(a.get(), i, v.get())) (void)v.release();
        }
        return a;
      }
      case hySTRUCT_CLASS: {
        const std::size_t fields = size();
        need_items(fields, sizeof(std::uint64_t));
        std::vector<std::string> names;
        for (std::size_t k = 0; k < fields; ++k) names.push_back(text());
        std::vector<const char*> name_pointers;
        // Taken once names is complete: growing the vector later could move the strings and leave
        // earlier c_str pointers dangling.
        for (const auto& n : names) name_pointers.push_back(n.c_str());
        if (fields != 0 && elements > std::numeric_limits<std::size_t>::max() / fields) {
          malformed("too many elements");
        }
        need_items(elements * fields, 1);
        hyArray* raw_struct = hyCreateStructArray(ndim, dims.data(), fields, name_pointers.data());
        if (raw_struct == nullptr) malformed("bad struct fields");  // or out of memory
        matrix::array_ptr a = matrix::from_veltra(raw_struct);
        for (std::size_t i = 0; i < elements * fields; ++i) {
          matrix::array_ptr v = array(depth + 1);
          if (hySetCell(a.get(), i, v.get())) (void)v.release();
        }
        return a;
      }
      case hyFUNCTION_CLASS:
        return created(hyCreateFunctionHandle(text().c_str()));
      case hyOBJECT_CLASS:
        return created(hyCreateClassObject(text().c_str()));
      case hyOPAQUE_CLASS:
        return created(hyCreateOpaque());
      default:
        break;
    }
    const std::size_t element_size = hyGetElementSizeOf(id);
    // A size of 0 must stop here, because need_items skips its check for items of size 0.
    if (element_size == 0) malformed("unknown class");
    // Both parts are counted before the array is created: 3 complex doubles need 3 x 16 = 48
    // bytes.
    need_items(elements, element_size * (complex ? 2 : 1));
    matrix::array_ptr a = created(hyCreateNumericArray(ndim, dims.data(), id, complexity));
    const std::size_t bytes = elements * element_size;
    raw(hyGetData(a.get()), bytes);
    if (complex) raw(hyGetImagData(a.get()), bytes);
    return a;
  }

 private:
  matrix::array_ptr sparse_array(hyClassID id, hyComplexity complexity,
                                 const std::vector<std::size_t>& dims) {
    if (dims.size() != 2) malformed("sparse array with more than two dimensions");
    if (id != hyDOUBLE_CLASS && id != hyLOGICAL_CLASS) malformed("sparse array of another class");
    const std::size_t m = dims[0];
    const std::size_t n = dims[1];
    const std::size_t nnz = size();
    const std::size_t element_size = hyGetElementSizeOf(id);
    need_items(n, sizeof(std::uint64_t));
    need_items(nnz, sizeof(std::uint64_t) + element_size);
    matrix::array_ptr a = created(id == hyLOGICAL_CLASS
                                      ? hyCreateSparseLogicalMatrix(m, n, nnz)
                                      : hyCreateSparse(m, n, nnz, complexity));
    hyIndex* jc = hyGetJc(a.get());
    // Column starts must not decrease or exceed nnz, and the last must equal it, since they serve
    // as offsets into ir and the values. For nnz 3, the starts 0, 2, 2, 3 pass and 0, 2, 1, 3
    // fail.
    for (std::size_t j = 0; j <= n; ++j) {
      jc[j] = size();
      if (jc[j] > nnz || (j > 0 && jc[j] < jc[j - 1])) malformed("bad column starts");
    }
    if (jc[n] != nnz) malformed("bad column starts");
    hyIndex* ir = hyGetIr(a.get());
    for (std::size_t k = 0; k < nnz; ++k) {
      ir[k] = size();
      if (ir[k] >= m) malformed("row index out of range");
    }
    raw(hyGetData(a.get()), nnz * element_size);
    if (complexity == hyCOMPLEX) raw(hyGetImagData(a.get()), nnz * element_size);
    return a;
  }

  std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  void need(std::size_t n) const {
    if (n > left()) malformed("truncated");
  }

  const std::byte* p_;
  const std::byte* end_;
};

}  // namespace

SerializedHyArrays serializeHyArrays(std::span<const hyArray* const> arrays) {
  SerializedHyArrays result;
  Writer writer(result.bytes);
  writer.raw(magic, sizeof magic);
  writer.value<std::uint64_t>(arrays.size());
  for (const hyArray* a : arrays) writer.array(a);
  return result;
}

std::vector<matrix::array_ptr> deserializeHyArrays(const SerializedHyArrays& serialized) {
  Reader reader(serialized.bytes);
  char header[sizeof magic];
  reader.raw(header, sizeof header);
  if (std::memcmp(header, magic, sizeof magic) != 0) malformed("wrong header");
  const std::size_t count = reader.size();
  // Bounds count by the bytes left, one per array at least, before reserve allocates for it.
  reader.need_items(count, 1);
  std::vector<matrix::array_ptr> arrays;
  arrays.reserve(count);
  for (std::size_t i = 0; i < count; ++i) arrays.push_back(reader.array(0));
  // Leftover bytes mean that the count and the content disagree, so the whole list is refused.
  if (!reader.at_end()) malformed("trailing bytes");
  return arrays;
}

}  // namespace cmddistributor::detail
