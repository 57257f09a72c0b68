/*
 * Checks the typed views over hyArray storage and the helpers that create, adopt, copy and destroy
 * arrays. A typical test creates an array through the C functions, hands it to matrix::from_veltra
 * so that an array_ptr owns it, and then lays a typed_array over it. Views are compared with the
 * raw buffer to show that they alias it and hold no copy. Refusals are checked by the exact or
 * partial text of the std::invalid_argument they throw.
 */
#include "matrix/typed_array.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/matrix.hpp"

namespace {

using testing::HasSubstr;

// Runs f and returns the message of the std::invalid_argument it throws. If f throws nothing, the
// fixed fallback text comes back and fails the caller's text check with a readable result.
// Exceptions of other types are not caught here and leave the function.
template <class F>
std::string invalid_argument_text(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no std::invalid_argument)";
}

// Every element type views exactly its own class.
template <class T>
class TypedArrayClassTest : public testing::Test {};
using ElementTypes = testing::Types<double, float, std::int8_t, std::uint8_t, std::int16_t,
                                    std::uint16_t, std::int32_t, std::uint32_t, std::int64_t,
                                    std::uint64_t, hyLogical, hyChar>;
TYPED_TEST_SUITE(TypedArrayClassTest, ElementTypes);

TYPED_TEST(TypedArrayClassTest, ViewsItsClassAndRefusesTheOthers) {
  constexpr hyClassID own = matrix::class_id_of_v<TypeParam>;
  matrix::array_ptr a = matrix::from_veltra(hyCreateNumericMatrix(2, 3, own, hyREAL));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hyGetElementSize(a.get()), sizeof(TypeParam));
  matrix::typed_array<TypeParam> view(a.get());
  EXPECT_EQ(view.size(), 6u);
  EXPECT_EQ(view.data().data(), hyGetData(a.get()));
  // The second array must differ in class from TypeParam: double is tested against int32, and the
  // other element types against double.
  const hyClassID other = own == hyDOUBLE_CLASS ? hyINT32_CLASS : hyDOUBLE_CLASS;
  matrix::array_ptr b = matrix::from_veltra(hyCreateNumericMatrix(1, 1, other, hyREAL));
  const std::string text = invalid_argument_text([&] { matrix::typed_array<TypeParam> v(b.get()); });
  // The message has to name both the class that was found and the one the view wanted.
  EXPECT_THAT(text, HasSubstr(hyGetClassNameOf(other)));
  EXPECT_THAT(text, HasSubstr(hyGetClassNameOf(own)));
}

TEST(TypedArrayTest, ElementAccessByLinearIndexAndRowColumn) {
  matrix::array_ptr a = matrix::from_veltra(hyCreateDoubleMatrix(2, 3, hyREAL));
  ASSERT_NE(a, nullptr);
  matrix::typed_array<double> v(a.get());
  std::iota(v.begin(), v.end(), 0.0);  // column-major: (r, c) = r + 2c
  EXPECT_EQ(v[5], 5);
  EXPECT_EQ(v(1, 0), 1);
  EXPECT_EQ(v(0, 2), 4);
  EXPECT_EQ(v.rows(), 2u);
  EXPECT_EQ(v.cols(), 3u);
  EXPECT_THAT(std::vector<std::size_t>(v.dims().begin(), v.dims().end()),
              testing::ElementsAre(2, 3));
  EXPECT_FALSE(v.is_complex());
  EXPECT_TRUE(v.imag().empty());
  // Row 1, column 2 is linear index 1 + 2 * 2 = 5, so the write must show up in element 5 of the
  // raw buffer.
  v(1, 2) = -1;
  EXPECT_EQ(static_cast<double*>(hyGetData(a.get()))[5], -1);
  // Six elements give the indices 0 to 5, so 6 is the first one that at() refuses.
  EXPECT_THROW(v.at(6), std::out_of_range);

  const hyArray* read_only = a.get();
  matrix::typed_array<const double> c(read_only);
  EXPECT_EQ(c[5], -1);
  // A view over const elements must not hand out writable references; this is settled at compile
  // time.
  static_assert(std::is_same_v<decltype(c[0]), const double&>);
}

TEST(TypedArrayTest, ComplexViewHasBothParts) {
  matrix::array_ptr a = matrix::from_veltra(hyCreateNumericMatrix(1, 2, hyINT16_CLASS, hyCOMPLEX));
  ASSERT_NE(a, nullptr);
  matrix::typed_array<std::int16_t> v(a.get());
  ASSERT_TRUE(v.is_complex());
  ASSERT_EQ(v.imag().size(), 2u);
  // The imaginary part is a buffer of its own, and a write through the view must land in it.
  v.imag()[1] = -3;
  EXPECT_EQ(static_cast<std::int16_t*>(hyGetImagData(a.get()))[1], -3);
}

TEST(TypedArrayTest, RefusesSparseNullAndValuelessArrays) {
  matrix::array_ptr sparse = matrix::from_veltra(hyCreateSparse(3, 3, 1, hyREAL));
  const std::string sparse_text =
      invalid_argument_text([&] { matrix::typed_array<double> v(sparse.get()); });
  // The shape message puts the dimensions first, then the sparse mark, then the class name, so
  // this one string checks the order too.
  EXPECT_THAT(sparse_text, HasSubstr("3x3 sparse double"));
  EXPECT_THAT(invalid_argument_text([] { matrix::typed_array<double> v(nullptr); }),
              HasSubstr("null array"));
  // hyGetClassName returns "sin" for this handle, and that is what rejectArrayShape would print.
  // Finding "function_handle" in the text therefore means that the refusal named the class id.
  matrix::array_ptr handle = matrix::from_veltra(hyCreateFunctionHandle("sin"));
  EXPECT_THAT(invalid_argument_text([&] { matrix::typed_array<double> v(handle.get()); }),
              HasSubstr("function_handle"));
}

// One refusal and the full message it must produce. The lambdas capture nothing, so they convert
// to the plain function pointer, and PrintTo makes the test output show the case name instead of
// raw bytes.
struct RejectCase {
  std::string name;
  void (*reject)();
  std::string text;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};
class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, ThrowsInvalidArgumentNamingWhatWasRefused) {
  EXPECT_EQ(invalid_argument_text(GetParam().reject), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectTest,
    testing::Values(
        RejectCase{"FunctionHandle", [] { matrix::detail::rejectClassId(hyFUNCTION_CLASS); },
                   "Unsupported array class: function_handle"},
        RejectCase{"Opaque", [] { matrix::detail::rejectClassId(hyOPAQUE_CLASS); },
                   "Unsupported array class: opaque"},
        RejectCase{"ObjectForDouble",
                   [] { matrix::detail::rejectClassId(hyOBJECT_CLASS, hyDOUBLE_CLASS); },
                   "Unsupported array class: object where double was expected"},
        RejectCase{"InvalidId", [] { matrix::detail::rejectInvalidClassId(42); },
                   "Invalid array class id: 42"},
        RejectCase{"Shape",
                   [] {
                     // The array is freed while the exception leaves the lambda. The message
                     // survives because it was built as text before the throw.
                     matrix::array_ptr a =
                         matrix::from_veltra(hyCreateNumericMatrix(2, 1, hyINT8_CLASS, hyCOMPLEX));
                     matrix::detail::rejectArrayShape(a.get(), "too round");
                   },
                   "Unsupported array shape: 2x1 complex int8: too round"},
        RejectCase{"NullShape", [] { matrix::detail::rejectArrayShape(nullptr, ""); },
                   "Unsupported array shape: null array"}),
    [](const auto& info) { return info.param.name; });

TEST(GetStringTest, AllCodeUnitsInStorageOrder) {
  const fl::i18n::codecvt_ustring_to_string utf8("UTF-8");
  // The two accented letters take two bytes each in UTF-8, so 6 bytes become 4 code units and must
  // convert back to the same 6 bytes.
  matrix::array_ptr s = matrix::from_veltra(hyCreateString("gr\xC3\xBC\xC3\x9F"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(matrix::get_string(s.get(), utf8), "gr\xC3\xBC\xC3\x9F");

  const std::size_t dims[] = {2, 2};
  matrix::array_ptr block = matrix::from_veltra(hyCreateCharArray(2, dims));
  ASSERT_NE(block, nullptr);
  matrix::typed_array<hyChar> units(block.get());
  const std::u16string columns = u"acbd";  // rows "ab" and "cd", stored by column
  std::copy(columns.begin(), columns.end(), units.begin());
  // get_string follows storage order, column by column, so the rows "ab" and "cd" read as "acbd"
  // and not "abcd".
  EXPECT_EQ(matrix::get_string(block.get(), utf8), "acbd");

  matrix::array_ptr empty = matrix::from_veltra(hyCreateString(""));
  EXPECT_EQ(matrix::get_string(empty.get(), utf8), "");

  // An array that is not char and a null pointer are refused with the same exception type.
  matrix::array_ptr d = matrix::from_veltra(hyCreateDoubleScalar(1));
  EXPECT_THROW(matrix::get_string(d.get(), utf8), std::invalid_argument);
  EXPECT_THROW(matrix::get_string(nullptr, utf8), std::invalid_argument);
}

TEST(FromVeltraTest, AdoptsAndSettlesPendingDimensions) {
  // The array only borrows this buffer, so the vector has to stay alive as long as the array may
  // read from it.
  std::vector<double> lender(6, 1.0);
  hyArray* raw = matrix::detail::create_numeric(0, 0, hyDOUBLE_CLASS, hyREAL, 0, nullptr);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(hySetBorrowedData(raw, lender.data()));
  const std::size_t dims[] = {3, 2};
  ASSERT_TRUE(raw->set_dimensions(dims, 2));
  ASSERT_TRUE(raw->has_opaque_dimensions());
  // After set_dimensions on borrowed data the new dimensions are still pending. Adoption settles
  // them and keeps the same hyArray, as the pointer comparison shows.
  matrix::array_ptr owned = matrix::from_veltra(raw);
  EXPECT_EQ(owned.get(), raw);
  EXPECT_FALSE(owned->has_opaque_dimensions());
  EXPECT_EQ(hyGetM(owned.get()), 3u);
  // release() ends the ownership of array_ptr, so the test must destroy the array itself.
  hyArray* back = owned.release();
  EXPECT_EQ(back, raw);
  hyDestroyArray(back);
  EXPECT_EQ(matrix::from_veltra(nullptr), nullptr);
}

TEST(CreateHelpersTest, ByDimsByRowsAndColumnsAndSparse) {
  const std::size_t dims[] = {2, 2, 2};
  // The type of the second argument picks the overload: a pointer means a count and a list of
  // dimensions, a number means rows and columns. Here 2 * 2 * 2 gives 8 elements.
  matrix::array_ptr by_dims = matrix::from_veltra(
      matrix::detail::create_numeric(3, dims, hyUINT8_CLASS, hyCOMPLEX, 0, nullptr));
  ASSERT_NE(by_dims, nullptr);
  EXPECT_EQ(hyGetNumberOfElements(by_dims.get()), 8u);
  EXPECT_TRUE(hyIsComplex(by_dims.get()));

  const std::size_t rows = 4;
  matrix::array_ptr by_size = matrix::from_veltra(
      matrix::detail::create_numeric(rows, 3, hySINGLE_CLASS, hyREAL, 0, nullptr));
  ASSERT_NE(by_size, nullptr);
  EXPECT_EQ(hyGetM(by_size.get()), 4u);
  EXPECT_EQ(hyGetN(by_size.get()), 3u);

  // A negative row count gives null, and so does a nonzero value or a non-null pointer in the last
  // two parameters.
  EXPECT_EQ(matrix::detail::create_numeric(-1, 3, hyDOUBLE_CLASS, hyREAL, 0, nullptr), nullptr);
  int reserved = 0;
  EXPECT_EQ(matrix::detail::create_numeric(1, 1, hyDOUBLE_CLASS, hyREAL, 1, nullptr), nullptr);
  EXPECT_EQ(matrix::detail::create_numeric(1, 1, hyDOUBLE_CLASS, hyREAL, 0, &reserved), nullptr);

  matrix::array_ptr sparse = matrix::from_veltra(
      matrix::detail::create_sparse_numeric(3, 3, 2, hyDOUBLE_CLASS, hyCOMPLEX));
  ASSERT_NE(sparse, nullptr);
  EXPECT_TRUE(hyIsSparse(sparse.get()));
  EXPECT_TRUE(hyIsComplex(sparse.get()));
  matrix::array_ptr logical = matrix::from_veltra(
      matrix::detail::create_sparse_numeric(3, 3, 2, hyLOGICAL_CLASS, hyREAL));
  ASSERT_NE(logical, nullptr);
  EXPECT_EQ(hyGetClassID(logical.get()), hyLOGICAL_CLASS);
  // Sparse arrays are made here as double, real or complex, and as real logical. Complex logical
  // and single give null.
  EXPECT_EQ(matrix::detail::create_sparse_numeric(3, 3, 2, hyLOGICAL_CLASS, hyCOMPLEX), nullptr);
  EXPECT_EQ(matrix::detail::create_sparse_numeric(3, 3, 2, hySINGLE_CLASS, hyREAL), nullptr);
}

TEST(DeleterTest, WorksWithSharedPointers) {
  hyArray* raw = hyCreateDoubleScalar(1);
  ASSERT_NE(raw, nullptr);
  // The same deleter type has to work for boost and std pointers and for a const element type. The
  // deep copy is a separate array, so each owner destroys its own.
  boost::shared_ptr<hyArray> boost_owner(raw, matrix::detail::hyDestroy_deleter());
  std::shared_ptr<const hyArray> std_owner(
      matrix::detail::deep_copy(boost_owner.get()), matrix::detail::hyDestroy_deleter());
  ASSERT_NE(std_owner, nullptr);
  EXPECT_NE(std_owner.get(), raw);
  EXPECT_EQ(*static_cast<const double*>(hyGetData(std_owner.get())), 1);
}

}  // namespace
