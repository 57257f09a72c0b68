// Host array -> message -> bytes -> message -> host array gives back the same
// array, bit for bit, for every class the wire format carries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "HostArrayComparison.hpp"
#include "orv/matrix_util/VELTRA_Array_to_hyArray.hpp"
#include "orv/matrix_util/hyArray_to_VELTRA_Array.hpp"

namespace {

using kyzor_test::Owned;
using orv::in_veltra::VELTRA_Array;

// Builds an array from value lists. No check ties their lengths to `dims`, so neither list may
// hold more values than the product of the dimensions. An empty `imag` means real, so an empty
// complex array cannot be made this way.
template <class T>
Owned numeric(hyClassID id, std::vector<std::size_t> dims, std::vector<T> real,
              std::vector<T> imag = {}) {
  Owned a(hyCreateNumericArray(dims.size(), dims.data(), id, imag.empty() ? hyREAL : hyCOMPLEX));
  for (std::size_t i = 0; i < real.size(); ++i) static_cast<T*>(hyGetData(a.get()))[i] = real[i];
  for (std::size_t i = 0; i < imag.size(); ++i) {
    static_cast<T*>(hyGetImagData(a.get()))[i] = imag[i];
  }
  return a;
}

// A 2x2 array of the type's limits with 0 and 1. The imaginary part holds the same values in
// another order, so a mix-up of the two parts shows. For int8 the real part is -128, 127, 0, 1 and
// the imaginary part 127, -128, 1, 0.
template <class T>
Owned extremes(hyClassID id, bool complex) {
  using L = std::numeric_limits<T>;
  std::vector<T> re = {L::min(), L::max(), T(0), T(1)};
  std::vector<T> im;
  if (complex) im = {L::max(), L::min(), T(1), T(0)};
  return numeric<T>(id, {2, 2}, re, im);
}

// A 1x8 array of floating-point values that a conversion through another type or a comparison by
// value could lose or hide.
template <class T>
Owned specials(hyClassID id, bool complex) {
  using L = std::numeric_limits<T>;
  std::vector<T> re = {L::quiet_NaN(), L::infinity(), -L::infinity(), T(-0.0), L::denorm_min(),
                       L::max()};
  // A NaN with a payload keeps its bits too.
  T payload_nan;
  // The bits are copied in with memcpy because arithmetic could change them. The quiet bit is
  // clear, and a conversion between float and double would normally set it, so this value shows
  // whether the bits really travelled untouched.
  if constexpr (sizeof(T) == 8) {
    const std::uint64_t bits = 0x7ff0000000000123ull;
    std::memcpy(&payload_nan, &bits, 8);
  } else {
    const std::uint32_t bits = 0x7f800123u;
    std::memcpy(&payload_nan, &bits, 4);
  }
  re.push_back(payload_nan);
  // Brings the list to the eight values that the 1x8 shape needs.
  re.push_back(L::lowest());
  std::vector<T> im;
  if (complex) im = {T(1), -L::infinity(), L::quiet_NaN(), T(0), T(-1), L::min(), T(2), T(3)};
  return numeric<T>(id, {1, 8}, re, im);
}

// Builds the sparse samples. `complex` has no effect for the logical class.
Owned sparse(hyClassID id, bool complex) {
  // 3x4 with values at (0,0), (2,0), (1,2), (2,3).
  Owned a(id == hyLOGICAL_CLASS ? hyCreateSparseLogicalMatrix(3, 4, 4)
                                : hyCreateSparse(3, 4, 4, complex ? hyCOMPLEX : hyREAL));
  const hyIndex ir[] = {0, 2, 1, 2};
  // Column k owns entries jc[k] up to, but not including, jc[k + 1]. Column 0 has entries 0 and 1,
  // column 1 is empty because both its bounds are 2, and columns 2 and 3 have one entry each.
  const hyIndex jc[] = {0, 2, 2, 3, 4};
  std::memcpy(hyGetIr(a.get()), ir, sizeof ir);
  std::memcpy(hyGetJc(a.get()), jc, sizeof jc);
  if (id == hyLOGICAL_CLASS) {
    for (int i = 0; i < 4; ++i) static_cast<hyLogical*>(hyGetData(a.get()))[i] = true;
  } else {
    // Gives -2, -0.5, 1 and 2.5, all of which a double holds exactly.
    for (int i = 0; i < 4; ++i) static_cast<double*>(hyGetData(a.get()))[i] = 1.5 * i - 2;
    if (complex) {
      for (int i = 0; i < 4; ++i) static_cast<double*>(hyGetImagData(a.get()))[i] = -i;
    }
  }
  return a;
}

// A cell holding a struct holding a cell, with leaves of several kinds on the
// way. Every slot is set: an unset one comes back as the empty double.
Owned nested_three_deep() {
  // The tree is built from the inside out. Each release() gives an array to its parent, so from
  // then on only the parent may free it.
  Owned inner_cell(hyCreateCellMatrix(2, 1));
  hySetCell(inner_cell.get(), 0, hyCreateString("deep \xc3\xa9"));
  hySetCell(inner_cell.get(), 1, extremes<std::int32_t>(hyINT32_CLASS, true).release());
  const char* names[] = {"values", "label"};
  Owned record(hyCreateStructMatrix(1, 2, 2, names));
  hySetField(record.get(), 0, "values", inner_cell.release());
  hySetField(record.get(), 0, "label", hyCreateString("first"));
  hySetField(record.get(), 1, "values", sparse(hyDOUBLE_CLASS, true).release());
  hySetField(record.get(), 1, "label", hyCreateLogicalScalar(true));
  Owned outer(hyCreateCellMatrix(1, 3));
  hySetCell(outer.get(), 0, record.release());
  // Negative zero equals zero by value, so only the bitwise comparison notices a lost sign.
  hySetCell(outer.get(), 1, hyCreateDoubleScalar(-0.0));
  hySetCell(outer.get(), 2, hyCreateCellMatrix(0, 0));
  return outer;
}

// One named sample. `make` is a function, so the host array is created when its test runs and not
// while the cases are registered. GoogleTest requires names that are unique and made of letters
// and digits.
struct RoundTripCase {
  std::string name;
  std::function<Owned()> make;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
  // raw bytes.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};
class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, GivesBackTheSameArray) {
  const Owned original = GetParam().make();
  ASSERT_NE(original, nullptr);
  VELTRA_Array out;
  orv::matrix_util::hyArray_to_VELTRA_Array(out, original.get());
  // Checked ahead of serialization so that a missing required field is reported by name.
  ASSERT_TRUE(out.IsInitialized()) << out.InitializationErrorString();
  std::string bytes;
  ASSERT_TRUE(out.SerializeToString(&bytes));
  // A second message, so the result can depend on nothing but the bytes.
  VELTRA_Array in;
  ASSERT_TRUE(in.ParseFromString(bytes));
  // The array may borrow its data from `in`, which is declared earlier and therefore destroyed
  // later.
  const Owned back(orv::matrix_util::VELTRA_Array_to_hyArray(in));
  EXPECT_TRUE(kyzor_test::same_array(original.get(), back.get()));
}

// Expands to a real and a complex case. `label` must be a string literal, because "Complex" is
// joined to it by the preprocessor's literal concatenation.
#define KYZOR_INTEGER_CASES(T, id, label)                                   \
  RoundTripCase{label, [] { return extremes<T>(id, false); }},              \
      RoundTripCase{"Complex" label, [] { return extremes<T>(id, true); }}

// Covers each class with a wire form, full and empty. The empty cases matter because type, shape
// and field names must then survive without any values to carry them.
INSTANTIATE_TEST_SUITE_P(
    Classes, RoundTripTest,
    testing::Values(
        KYZOR_INTEGER_CASES(std::int8_t, hyINT8_CLASS, "Int8"),
        KYZOR_INTEGER_CASES(std::uint8_t, hyUINT8_CLASS, "Uint8"),
        KYZOR_INTEGER_CASES(std::int16_t, hyINT16_CLASS, "Int16"),
        KYZOR_INTEGER_CASES(std::uint16_t, hyUINT16_CLASS, "Uint16"),
        KYZOR_INTEGER_CASES(std::int32_t, hyINT32_CLASS, "Int32"),
        KYZOR_INTEGER_CASES(std::uint32_t, hyUINT32_CLASS, "Uint32"),
        KYZOR_INTEGER_CASES(std::int64_t, hyINT64_CLASS, "Int64"),
        KYZOR_INTEGER_CASES(std::uint64_t, hyUINT64_CLASS, "Uint64"),
        RoundTripCase{"SingleSpecials", [] { return specials<float>(hySINGLE_CLASS, false); }},
        RoundTripCase{"ComplexSingle", [] { return specials<float>(hySINGLE_CLASS, true); }},
        RoundTripCase{"DoubleSpecials", [] { return specials<double>(hyDOUBLE_CLASS, false); }},
        RoundTripCase{"ComplexDouble", [] { return specials<double>(hyDOUBLE_CLASS, true); }},
        RoundTripCase{"Logical",
                      [] { return numeric<hyLogical>(hyLOGICAL_CLASS, {1, 3}, {true, false, true}); }},
        RoundTripCase{"CharBeyondAscii",
                      [] {
                        // e-acute, euro, a surrogate pair, the last code unit.
                        return numeric<hyChar>(hyCHAR_CLASS, {1, 5},
                                               {u'\u00e9', u'\u20ac', 0xD83D, 0xDE00, 0xFFFF});
                      }},
        RoundTripCase{"ThreeDimensions",
                      [] {
                        std::vector<std::int16_t> v(24);
                        // The 24 values fill 2x3x4 and run from -12 to 11. All differ, so a
                        // reordering cannot go unnoticed.
                        for (int i = 0; i < 24; ++i) v[i] = static_cast<std::int16_t>(i - 12);
                        return numeric<std::int16_t>(hyINT16_CLASS, {2, 3, 4}, v);
                      }},
        RoundTripCase{"NestedThreeDeep", nested_three_deep},
        RoundTripCase{"SparseDouble", [] { return sparse(hyDOUBLE_CLASS, false); }},
        RoundTripCase{"ComplexSparse", [] { return sparse(hyDOUBLE_CLASS, true); }},
        RoundTripCase{"SparseLogical", [] { return sparse(hyLOGICAL_CLASS, false); }},
        RoundTripCase{"EmptyDouble", [] { return Owned(hyCreateDoubleMatrix(0, 0, hyREAL)); }},
        RoundTripCase{"EmptyInt8", [] { return numeric<std::int8_t>(hyINT8_CLASS, {0, 3}, {}); }},
        RoundTripCase{"EmptyComplexUint8",
                      [] {
                        // Calls the host directly because `numeric` would take an empty imaginary
                        // list as a request for a real array.
                        const std::size_t dims[] = {3, 0};
                        return Owned(hyCreateNumericArray(2, dims, hyUINT8_CLASS, hyCOMPLEX));
                      }},
        RoundTripCase{"EmptyUint64", [] { return numeric<std::uint64_t>(hyUINT64_CLASS, {0, 1}, {}); }},
        RoundTripCase{"EmptyLogical",
                      [] { return numeric<hyLogical>(hyLOGICAL_CLASS, {0, 0}, {}); }},
        RoundTripCase{"EmptyChar", [] { return Owned(hyCreateString("")); }},
        RoundTripCase{"EmptyCell", [] { return Owned(hyCreateCellMatrix(0, 0)); }},
        RoundTripCase{"EmptyStructWithFields",
                      [] {
                        // With no elements there are no slots, so the two names are the whole
                        // payload.
                        const char* names[] = {"a", "b"};
                        return Owned(hyCreateStructMatrix(0, 1, 2, names));
                      }},
        RoundTripCase{"EmptySparse", [] { return Owned(hyCreateSparse(0, 0, 0, hyREAL)); }},
        RoundTripCase{"EmptySparseLogicalWithColumns",
                      [] { return Owned(hyCreateSparseLogicalMatrix(2, 3, 0)); }}),
    [](const auto& info) { return info.param.name; });
#undef KYZOR_INTEGER_CASES

// The wire format carries the imaginary part of the 16-bit and wider types
// only as values, so an empty complex array of those types comes back real.
TEST(RoundTripLimitsTest, EmptyComplexWideArrayComesBackReal) {
  Owned original(hyCreateDoubleMatrix(0, 2, hyCOMPLEX));
  VELTRA_Array out;
  orv::matrix_util::hyArray_to_VELTRA_Array(out, original.get());
  // The message is read directly, without going through bytes: the imaginary part is already lost
  // when it is written.
  const Owned back(orv::matrix_util::VELTRA_Array_to_hyArray(out));
  EXPECT_FALSE(hyIsComplex(back.get()));
  // The shape survives although the complexity does not.
  EXPECT_EQ(kyzor_test::dims_of(back.get()), (std::vector<std::size_t>{0, 2}));
}

}  // namespace
