/*
 * Turns a host array into a VELTRA_Array message. The entry point at the end writes the
 * dimensions, then sends sparse arrays to their own converter and the rest through a class
 * dispatch that picks the message type and payload extension at compile time. Cells and structs
 * recurse through convert_element into that same entry point, so a null slot at any depth becomes
 * the empty double. Dimensions and repeated values are appended, not replaced, so the message must
 * arrive empty. An exception leaves it partly filled, and the caller should discard it then.
 */
#include "orv/matrix_util/hyArray_to_VELTRA_Array.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/numeric/conversion/cast.hpp>

namespace orv::matrix_util {
namespace {

using orv::in_veltra::VELTRA_Array;
using orv::in_veltra::VELTRA_Array_Sparse;

// Entries of one repeated field: at most 2147483647.
// Throws boost::numeric::positive_overflow beyond that.
int field_count(std::size_t n) { return boost::numeric_cast<int>(n); }

// Appends `n` values at `values` (converted to the field's type) to a packed
// repeated field, reserving once.
template <class Field, class T>
void append_values(Field& field, const T* values, std::size_t n) {
  // The count is checked before the field is touched, so an oversized array throws with the field
  // unchanged. With zero values the pointer is not read and may be null.
  const int count = field_count(n);
  if (count == 0) return;
  // Reserve takes the total capacity, not the increase: a field that holds 2 values and gets 3
  // more reserves 5.
  field.Reserve(field.size() + count);
  field.Add(values, values + count);
}

// Calls `f` with std::integral_constant<hyClassID, id> for the classes that
// have a wire form.
// Throws std::invalid_argument "dispatch_on_hyArrayType" for the others.
template <class F>
void dispatch_on_hyArrayType(hyClassID id, F&& f) {
  // Each case passes a different type to `f`, so a generic lambda is instantiated once per listed
  // class and can branch with `if constexpr`. The macro returns after the call, so the throw below
  // the switch is reached through the default label alone.
  switch (id) {
#define KYZOR_HYCLASS_CASE(host_class)                             \
  case host_class:                                                 \
    f(std::integral_constant<hyClassID, host_class>{});            \
    return;
    KYZOR_HYCLASS_CASE(hyCELL_CLASS)
    KYZOR_HYCLASS_CASE(hySTRUCT_CLASS)
    KYZOR_HYCLASS_CASE(hyLOGICAL_CLASS)
    KYZOR_HYCLASS_CASE(hyCHAR_CLASS)
    KYZOR_HYCLASS_CASE(hyDOUBLE_CLASS)
    KYZOR_HYCLASS_CASE(hySINGLE_CLASS)
    KYZOR_HYCLASS_CASE(hyINT8_CLASS)
    KYZOR_HYCLASS_CASE(hyUINT8_CLASS)
    KYZOR_HYCLASS_CASE(hyINT16_CLASS)
    KYZOR_HYCLASS_CASE(hyUINT16_CLASS)
    KYZOR_HYCLASS_CASE(hyINT32_CLASS)
    KYZOR_HYCLASS_CASE(hyUINT32_CLASS)
    KYZOR_HYCLASS_CASE(hyINT64_CLASS)
    KYZOR_HYCLASS_CASE(hyUINT64_CLASS)
#undef KYZOR_HYCLASS_CASE
    default:
      break;
  }
  throw std::invalid_argument("dispatch_on_hyArrayType");
}

// Writes the form a null array takes: a real 0x0 double. It adds its own two dimensions, so it
// must not run on a message that already has some.
void set_empty_double(VELTRA_Array& out) {
  out.set_type(VELTRA_Array::DOUBLE);
  out.add_dimension(0);
  out.add_dimension(0);
  // Called for its side effect: it makes the payload extension present although it holds no
  // values.
  out.MutableExtension(VELTRA_Array::kydouble);
}

// Copies the real (and, for a complex array, imaginary) values of a dense
// numeric, logical or char array into its payload message.
template <class Host, class Payload>
void copy_array_data(Payload& payload, const hyArray* array) {
  // For a dense array this is the product of the dimensions, so 2x3 gives 6. Sparse arrays must
  // not come here, because they store fewer values than that.
  const std::size_t n = hyGetNumberOfElements(array);
  const auto* real = static_cast<const Host*>(hyGetData(array));
  // The two 8-bit payloads keep their values as one byte string, the others as a repeated field.
  // One host element is one byte here, so `n` serves as both element count and string length.
  constexpr bool bytes = std::is_same_v<Payload, orv::in_veltra::VELTRA_Array_Uint8> ||
                         std::is_same_v<Payload, orv::in_veltra::VELTRA_Array_Int8>;
  // Logical and char payloads get no imaginary code at all; `if constexpr` drops the calls, so
  // those messages need no imaginary field.
  constexpr bool has_imag = !std::is_same_v<Payload, orv::in_veltra::VELTRA_Array_Logical> &&
                            !std::is_same_v<Payload, orv::in_veltra::VELTRA_Array_Char>;
  if constexpr (bytes) {
    std::string& elements = *payload.mutable_elements();  // required: present even when empty
    if (n > 0) elements.assign(reinterpret_cast<const char*>(real), n);
    if (hyIsComplex(array)) {
      // Taking the mutable string marks the field present even when `n` is 0. That presence is
      // what lets an empty complex 8-bit array come back complex.
      std::string& imag = *payload.mutable_imag_elements();
      if (n > 0) imag.assign(static_cast<const char*>(hyGetImagData(array)), n);
    }
  } else {
    if (n > 0) append_values(*payload.mutable_elements(), real, n);
    if constexpr (has_imag) {
      // A repeated field has no presence of its own, so an empty complex array of these types
      // leaves no trace of being complex.
      if (hyIsComplex(array) && n > 0) {
        append_values(*payload.mutable_imag_elements(),
                      static_cast<const Host*>(hyGetImagData(array)), n);
      }
    }
  }
}

// Leads back to the public function, which is defined further down but declared in the header, and
// so closes the recursion for cells and structs.
void convert_element(VELTRA_Array& out, const hyArray* element) {
  hyArray_to_VELTRA_Array(out, element);
}

// Writes the stored entries in compressed column form: values and `ir` run in parallel, and `jc`
// gives the position where each column starts. For 3x4 with column starts 0, 2, 2, 3, 4 that is
// four values, four row indices and five column starts.
void convert_sparse_hyArray_to_VELTRA_Array(VELTRA_Array& out, const hyArray* array) {
  out.set_type(VELTRA_Array::SPARSE);
  VELTRA_Array_Sparse& sparse = *out.MutableExtension(VELTRA_Array::sparse);
  const std::size_t n = hyGetN(array);
  const hyIndex* jc = hyGetJc(array);
  // The last of the n + 1 column starts is the number of entries in use, which may be below the
  // capacity the array was created with.
  const std::size_t nnz = jc[n];
  switch (hyGetClassID(array)) {
    case hyLOGICAL_CLASS:
      sparse.set_type(VELTRA_Array_Sparse::LOGICAL);
      append_values(*sparse.MutableExtension(VELTRA_Array_Sparse::logical)->mutable_elements(),
                    static_cast<const hyLogical*>(hyGetData(array)), nnz);
      break;
    case hyDOUBLE_CLASS: {
      sparse.set_type(VELTRA_Array_Sparse::DOUBLE);
      auto& values = *sparse.MutableExtension(VELTRA_Array_Sparse::kysparsedouble);
      append_values(*values.mutable_elements(), static_cast<const double*>(hyGetData(array)),
                    nnz);
      if (hyIsComplex(array)) {
        append_values(*values.mutable_imag_elements(),
                      static_cast<const double*>(hyGetImagData(array)), nnz);
      }
      break;
    }
    default:
      // Sparse arrays have a wire form for logical and double only. By now the dimensions and the
      // SPARSE type are already in the message.
      throw std::invalid_argument("illegal sparse type");
  }
  append_values(*sparse.mutable_ir(), hyGetIr(array), nnz);
  append_values(*sparse.mutable_jc(), jc, n + 1);
}

void convert_dense(VELTRA_Array& out, const hyArray* array) {
  // The class arrives as a type, so `id` is a compile-time constant and each instantiation keeps a
  // single branch. Type and payload extension must be chosen as a pair, since the message itself
  // does not tie them together.
  dispatch_on_hyArrayType(hyGetClassID(array), [&](auto host_class) {
    constexpr hyClassID id = decltype(host_class)::value;
    if constexpr (id == hyCELL_CLASS) {
      out.set_type(VELTRA_Array::CELL);
      auto& elements = *out.MutableExtension(VELTRA_Array::cell)->mutable_elements();
      const int count = field_count(array->get_number_of_contained_elements());
      elements.Reserve(count);
      for (int i = 0; i < count; ++i) {
        // Add appends an empty message first and the conversion fills it in place, so a throw
        // leaves a partial last element.
        convert_element(*elements.Add(), hyGetCell(array, static_cast<std::size_t>(i)));
      }
    } else if constexpr (id == hySTRUCT_CLASS) {
      out.set_type(VELTRA_Array::STRUCT);
      auto& payload = *out.MutableExtension(VELTRA_Array::struct_);
      const int fields = field_count(hyGetNumberOfFields(array));
      payload.mutable_field_names()->Reserve(fields);
      for (int f = 0; f < fields; ++f) {
        // Names go out in field number order, the same order the slots use within each element.
        payload.add_field_names(hyGetFieldNameByNumber(array, static_cast<std::size_t>(f)));
      }
      // Slots are element-major: slot k * fields + f is field f of element k.
      const int slots = field_count(array->get_number_of_contained_elements());
      // Two elements with three fields give six slots, and slot 4 is field 1 of element 1 (1 * 3 +
      // 1).
      payload.mutable_elements()->Reserve(slots);
      for (int i = 0; i < slots; ++i) {
        convert_element(*payload.add_elements(), hyGetCell(array, static_cast<std::size_t>(i)));
      }
    } else if constexpr (id == hyLOGICAL_CLASS) {
      out.set_type(VELTRA_Array::LOGICAL);
      copy_array_data<hyLogical>(*out.MutableExtension(VELTRA_Array::logical), array);
    } else if constexpr (id == hyCHAR_CLASS) {
      out.set_type(VELTRA_Array::CHAR);
      copy_array_data<hyChar>(*out.MutableExtension(VELTRA_Array::kychar), array);
    } else if constexpr (id == hyDOUBLE_CLASS) {
      out.set_type(VELTRA_Array::DOUBLE);
      copy_array_data<double>(*out.MutableExtension(VELTRA_Array::kydouble), array);
    } else if constexpr (id == hySINGLE_CLASS) {
      out.set_type(VELTRA_Array::SINGLE);
      copy_array_data<float>(*out.MutableExtension(VELTRA_Array::single), array);
    } else if constexpr (id == hyINT8_CLASS) {
      out.set_type(VELTRA_Array::INT8);
      copy_array_data<std::int8_t>(*out.MutableExtension(VELTRA_Array::int8), array);
    } else if constexpr (id == hyUINT8_CLASS) {
      out.set_type(VELTRA_Array::UINT8);
      copy_array_data<std::uint8_t>(*out.MutableExtension(VELTRA_Array::uint8), array);
    } else if constexpr (id == hyINT16_CLASS) {
      out.set_type(VELTRA_Array::INT16);
      copy_array_data<std::int16_t>(*out.MutableExtension(VELTRA_Array::int16), array);
    } else if constexpr (id == hyUINT16_CLASS) {
      out.set_type(VELTRA_Array::UINT16);
      copy_array_data<std::uint16_t>(*out.MutableExtension(VELTRA_Array::uint16), array);
    } else if constexpr (id == hyINT32_CLASS) {
      out.set_type(VELTRA_Array::INT32);
      copy_array_data<std::int32_t>(*out.MutableExtension(VELTRA_Array::int32), array);
    } else if constexpr (id == hyUINT32_CLASS) {
      out.set_type(VELTRA_Array::UINT32);
      copy_array_data<std::uint32_t>(*out.MutableExtension(VELTRA_Array::uint32), array);
    } else if constexpr (id == hyINT64_CLASS) {
      out.set_type(VELTRA_Array::INT64);
      copy_array_data<std::int64_t>(*out.MutableExtension(VELTRA_Array::int64), array);
    } else {
      // A class added to the dispatch list without a branch here stops the build instead of being
      // written as uint64.
      static_assert(id == hyUINT64_CLASS);
      out.set_type(VELTRA_Array::UINT64);
      copy_array_data<std::uint64_t>(*out.MutableExtension(VELTRA_Array::uint64), array);
    }
  });
}

}  // namespace

void hyArray_to_VELTRA_Array(orv::in_veltra::VELTRA_Array& out, const hyArray* array) {
  if (array == nullptr) {
    set_empty_double(out);
    return;
  }
  // The readers report pending dimensions of a borrowing array as they will
  // be settled, so the read-only array needs no settling here.
  append_values(*out.mutable_dimension(), hyGetDimensions(array), hyGetNumberOfDimensions(array));
  // This test must precede the class dispatch: a sparse array reports logical or double as its
  // class and would otherwise be read as a dense one.
  if (hyIsSparse(array)) {
    convert_sparse_hyArray_to_VELTRA_Array(out, array);
  } else {
    convert_dense(out, array);
  }
}

}  // namespace orv::matrix_util
