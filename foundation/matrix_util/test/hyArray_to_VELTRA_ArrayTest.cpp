/*
 * Builds small host arrays, runs each through hyArray_to_VELTRA_Array and checks the message that
 * comes out. The message's type tag says which extension holds the payload, so the tests read the
 * tag and dimensions first and then the matching extension. Struct fields and cells come back as
 * nested messages of the same type, which lets one helper check both a null input and an unset
 * child. Inputs with no message form, or with too many values, are expected to end in an
 * exception. Host arrays are held in Owned wrappers, while children are handed to their container
 * as raw pointers.
 */
#include "orv/matrix_util/hyArray_to_VELTRA_Array.hpp"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostArrayComparison.hpp"
#include "matrix/detail/create.hpp"

namespace {

using kyzor_test::Owned;
using orv::in_veltra::VELTRA_Array;
using orv::in_veltra::VELTRA_Array_Sparse;
using orv::matrix_util::hyArray_to_VELTRA_Array;

// Copies the repeated field into a vector so that one comparison covers both the rank and every
// extent.
std::vector<std::uint64_t> dims_of(const VELTRA_Array& a) {
  return {a.dimension().begin(), a.dimension().end()};
}

void expect_empty_double(const VELTRA_Array& a) {
  EXPECT_EQ(a.type(), VELTRA_Array::DOUBLE);
  EXPECT_EQ(dims_of(a), (std::vector<std::uint64_t>{0, 0}));
  // Presence needs its own check: reading an absent extension yields a default instance, whose
  // element count is also 0.
  EXPECT_TRUE(a.HasExtension(VELTRA_Array::kydouble));
  EXPECT_EQ(a.GetExtension(VELTRA_Array::kydouble).elements_size(), 0);
}

TEST(hyArray_to_VELTRA_ArrayTest, NullIsTheEmptyDouble) {
  VELTRA_Array out;
  hyArray_to_VELTRA_Array(out, nullptr);
  expect_empty_double(out);
  // Holds only if every required field of the message was set, even on the null path.
  EXPECT_TRUE(out.IsInitialized());
}

TEST(hyArray_to_VELTRA_ArrayTest, DenseValuesAndComplexity) {
  Owned real(hyCreateDoubleMatrix(2, 3, hyREAL));
  for (int i = 0; i < 6; ++i) static_cast<double*>(hyGetData(real.get()))[i] = i;
  VELTRA_Array a;
  hyArray_to_VELTRA_Array(a, real.get());
  EXPECT_EQ(a.type(), VELTRA_Array::DOUBLE);
  EXPECT_EQ(dims_of(a), (std::vector<std::uint64_t>{2, 3}));
  const auto& d = a.GetExtension(VELTRA_Array::kydouble);
  ASSERT_EQ(d.elements_size(), 6);
  EXPECT_EQ(d.elements(5), 5.0);
  EXPECT_EQ(d.imag_elements_size(), 0);

  // Real and imaginary parts get different values, so a mix-up of the two would show in the
  // imaginary check.
  Owned complex(hyCreateNumericMatrix(1, 1, hySINGLE_CLASS, hyCOMPLEX));
  *static_cast<float*>(hyGetData(complex.get())) = 1.5f;
  *static_cast<float*>(hyGetImagData(complex.get())) = -2.5f;
  VELTRA_Array c;
  hyArray_to_VELTRA_Array(c, complex.get());
  EXPECT_EQ(c.type(), VELTRA_Array::SINGLE);
  const auto& s = c.GetExtension(VELTRA_Array::single);
  ASSERT_EQ(s.elements_size(), 1);
  ASSERT_EQ(s.imag_elements_size(), 1);
  EXPECT_EQ(s.imag_elements(0), -2.5f);

  Owned bytes(hyCreateNumericMatrix(1, 2, hyUINT8_CLASS, hyREAL));
  VELTRA_Array b;
  hyArray_to_VELTRA_Array(b, bytes.get());
  // Bytes travel as one string with a character per element; the count constructor is needed
  // because a plain literal would stop at the first zero.
  EXPECT_EQ(b.GetExtension(VELTRA_Array::uint8).elements(), std::string(2, '\0'));
  EXPECT_FALSE(b.GetExtension(VELTRA_Array::uint8).has_imag_elements());
}

TEST(hyArray_to_VELTRA_ArrayTest, NarrowTypesAreWidened) {
  // Catches a lost sign: widened as unsigned, -2 would arrive as 65534.
  Owned i16(hyCreateNumericMatrix(1, 1, hyINT16_CLASS, hyREAL));
  *static_cast<std::int16_t*>(hyGetData(i16.get())) = -2;
  // The opposite case: widened as signed, 65535 would arrive as -1.
  Owned u16(hyCreateNumericMatrix(1, 1, hyUINT16_CLASS, hyREAL));
  *static_cast<std::uint16_t*>(hyGetData(u16.get())) = 65535;
  Owned text(hyCreateString("Hi!"));
  VELTRA_Array a, b, c;
  hyArray_to_VELTRA_Array(a, i16.get());
  hyArray_to_VELTRA_Array(b, u16.get());
  hyArray_to_VELTRA_Array(c, text.get());
  EXPECT_EQ(a.GetExtension(VELTRA_Array::int16).elements(0), -2);
  EXPECT_EQ(b.GetExtension(VELTRA_Array::uint16).elements(0), 65535u);
  EXPECT_EQ(c.type(), VELTRA_Array::CHAR);
  const auto& units = c.GetExtension(VELTRA_Array::kychar).elements();
  // Character codes of H, i and !, with no terminator appended.
  EXPECT_EQ(std::vector<std::uint32_t>(units.begin(), units.end()),
            (std::vector<std::uint32_t>{72, 105, 33}));
}

TEST(hyArray_to_VELTRA_ArrayTest, SparseWritesStoredValuesOnly) {
  Owned s(hyCreateSparse(3, 3, 5, hyREAL));  // room for 5, two stored
  static_cast<double*>(hyGetData(s.get()))[0] = 4;
  static_cast<double*>(hyGetData(s.get()))[1] = 6;
  hyGetIr(s.get())[0] = 1;
  hyGetIr(s.get())[1] = 2;
  hyIndex* jc = hyGetJc(s.get());
  // Column j owns entries jc[j] up to but excluding jc[j+1]. Column 0 holds the 4 at row 1, column
  // 1 is empty, and column 2 holds the 6 at row 2. The last value, 2, is the stored count, and it
  // limits the output rather than the capacity of 5.
  jc[0] = 0, jc[1] = 1, jc[2] = 1, jc[3] = 2;
  VELTRA_Array a;
  hyArray_to_VELTRA_Array(a, s.get());
  EXPECT_EQ(a.type(), VELTRA_Array::SPARSE);
  const auto& sparse = a.GetExtension(VELTRA_Array::sparse);
  EXPECT_EQ(sparse.type(), VELTRA_Array_Sparse::DOUBLE);
  EXPECT_EQ(sparse.GetExtension(VELTRA_Array_Sparse::kysparsedouble).elements_size(), 2);
  EXPECT_EQ(sparse.ir_size(), 2);
  // One offset per column plus the closing total: 3 + 1.
  EXPECT_EQ(sparse.jc_size(), 4);
  EXPECT_EQ(dims_of(a), (std::vector<std::uint64_t>{3, 3}));
}

TEST(hyArray_to_VELTRA_ArrayTest, StructsAndCells) {
  Owned empty_struct(hyCreateStructMatrix(1, 1, 0, nullptr));
  VELTRA_Array a;
  hyArray_to_VELTRA_Array(a, empty_struct.get());
  EXPECT_EQ(a.type(), VELTRA_Array::STRUCT);
  EXPECT_TRUE(a.HasExtension(VELTRA_Array::struct_));
  EXPECT_EQ(a.GetExtension(VELTRA_Array::struct_).field_names_size(), 0);
  EXPECT_EQ(a.GetExtension(VELTRA_Array::struct_).elements_size(), 0);

  const char* names[] = {"set", "unset"};
  Owned record(hyCreateStructMatrix(1, 1, 2, names));
  hySetField(record.get(), 0, "set", hyCreateDoubleScalar(3));
  VELTRA_Array b;
  hyArray_to_VELTRA_Array(b, record.get());
  const auto& payload = b.GetExtension(VELTRA_Array::struct_);
  // One struct element times two fields. The unset field still takes a slot, so values stay lined
  // up with their names.
  ASSERT_EQ(payload.elements_size(), 2);
  EXPECT_EQ(payload.field_names(1), "unset");
  EXPECT_EQ(payload.elements(0).GetExtension(VELTRA_Array::kydouble).elements(0), 3.0);
  expect_empty_double(payload.elements(1));

  Owned cell(hyCreateCellMatrix(1, 2));
  VELTRA_Array c;
  hyArray_to_VELTRA_Array(c, cell.get());
  ASSERT_EQ(c.GetExtension(VELTRA_Array::cell).elements_size(), 2);
  expect_empty_double(c.GetExtension(VELTRA_Array::cell).elements(0));
}

TEST(hyArray_to_VELTRA_ArrayTest, ClassesWithoutWireFormAreRefused) {
  for (hyArray* raw : {hyCreateFunctionHandle("sin"), hyCreateOpaque(), hyCreateClassObject("c")}) {
    Owned value(raw);
    VELTRA_Array a;
    // A try block rather than EXPECT_THROW, because the message text is checked as well.
    // ADD_FAILURE does not throw, so the loop goes on to the remaining classes.
    try {
      hyArray_to_VELTRA_Array(a, value.get());
      ADD_FAILURE() << hyGetClassName(value.get()) << " converted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "dispatch_on_hyArrayType");
    }
  }
  // Nested inside a cell too.
  Owned cell(hyCreateCellMatrix(1, 1));
  hySetCell(cell.get(), 0, hyCreateOpaque());
  VELTRA_Array a;
  EXPECT_THROW(hyArray_to_VELTRA_Array(a, cell.get()), std::invalid_argument);
}

// A packed field holds at most 2147483647 values. A borrowing array claims
// any element count without memory behind it, so the refusal must come
// before a single value is read.
TEST(hyArray_to_VELTRA_ArrayTest, MoreValuesThanAPackedFieldHoldsOverflow) {
  // Declared before the array that borrows it, so it is destroyed after it.
  double one = 1;
  Owned big(matrix::detail::create_numeric_matrix(0, 0, hyDOUBLE_CLASS, hyREAL, 0, nullptr));
  ASSERT_TRUE(hySetBorrowedData(big.get(), &one));
  // 2147483648 elements, one more than the limit. The shift is done in std::size_t because 1 << 31
  // does not fit in a 32-bit int.
  const std::size_t dims[] = {std::size_t{1} << 31, 1};
  ASSERT_TRUE(big->set_dimensions(dims, 2));
  VELTRA_Array a;
  EXPECT_THROW(hyArray_to_VELTRA_Array(a, big.get()), boost::numeric::positive_overflow);
}

}  // namespace
