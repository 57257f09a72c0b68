#include "demo_host/ArrayText.hpp"

#include "hyarray/hyArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace kyzor::demo {
namespace {

struct Deleter {
  // unique_ptr skips the deleter for a null pointer, so the unset case never gets here.
  void operator()(hyArray* a) const { hyDestroyArray(a); }
};
using Array = std::unique_ptr<hyArray, Deleter>;

// The values fill the matrix in storage order, column by column, and must not number more than m *
// n. Fewer are allowed: the 100x100 case gives three and expects zeros after them.
Array doubles(std::size_t m, std::size_t n, std::initializer_list<double> values) {
  Array a(hyCreateDoubleMatrix(m, n, hyREAL));
  std::copy(values.begin(), values.end(), static_cast<double*>(hyGetData(a.get())));
  return a;
}

struct ArrayTextCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  std::string name;
  // A function rather than an array, because the table's values get copied and an Array can only
  // be moved; each array is also built only when its test runs.
  std::function<Array()> make;
  // Decides when the text is shortened, not how much is then shown: with a limit of 16, 10000
  // elements are cut to the first 8, and with a limit of 4, 12 characters are also cut to 8.
  std::size_t max_elements;
  std::string expected;
};
void PrintTo(const ArrayTextCase& c, std::ostream* os) { *os << c.name; }

class ArrayTextTest : public testing::TestWithParam<ArrayTextCase> {};

TEST_P(ArrayTextTest, WritesClassSizeAndValues) {
  const ArrayTextCase& c = GetParam();
  const Array a = c.make();
  EXPECT_EQ(array_with_values(a.get(), c.max_elements), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayTextTest,
    testing::Values(
        ArrayTextCase{"Unset", [] { return Array(); }, 16, "unset"},
        ArrayTextCase{"Scalar", [] { return doubles(1, 1, {2.5}); }, 16, "double 1x1 2.5"},
        ArrayTextCase{"RowVector", [] { return doubles(1, 3, {1, 2, 3}); }, 16, "double 1x3 [1 2 3]"},
        // Column-major storage, written row by row.
        ArrayTextCase{"MatrixByRows", [] { return doubles(2, 2, {1, 3, 2, 4}); }, 16, "double 2x2 [1 2; 3 4]"},
        ArrayTextCase{"Empty", [] { return doubles(0, 0, {}); }, 16, "double 0x0 []"},
        ArrayTextCase{"SpecialValues",
                      [] {
                        return doubles(1, 3, {std::numeric_limits<double>::quiet_NaN(), -INFINITY, 0.1});
                      },
                      16, "double 1x3 [NaN -Inf 0.1]"},
        ArrayTextCase{"LargeByFirstElements", [] { return doubles(100, 100, {7, 8, 9}); }, 16,
                      "double 100x100, first 8 of 10000: 7 8 9 0 0 0 0 0 ..."},
        ArrayTextCase{"Complex",
                      [] {
                        Array a(hyCreateDoubleMatrix(1, 2, hyCOMPLEX));
                        auto* re = static_cast<double*>(hyGetData(a.get()));
                        auto* im = static_cast<double*>(hyGetImagData(a.get()));
                        // Real and imaginary parts lie in two separate arrays, so element 0 is
                        // 1+2i and element 1 is 3-4i.
                        re[0] = 1, im[0] = 2, re[1] = 3, im[1] = -4;
                        return a;
                      },
                      16, "complex double 1x2 [1+2i 3-4i]"},
        ArrayTextCase{"Integers",
                      [] {
                        Array a(hyCreateNumericMatrix(1, 2, hyINT8_CLASS, hyREAL));
                        auto* data = static_cast<std::int8_t*>(hyGetData(a.get()));
                        // -128 is the lowest int8 value; it must come out as a number, not as a
                        // character.
                        data[0] = -128, data[1] = 5;
                        return a;
                      },
                      16, "int8 1x2 [-128 5]"},
        ArrayTextCase{"Logical", [] { return Array(hyCreateLogicalScalar(true)); }, 16, "logical 1x1 true"},
        ArrayTextCase{"TextBeyondAscii", [] { return Array(hyCreateString("b\xc3\xb6\xe2\x82\xac")); }, 16,
                      "char 1x3 'b\xc3\xb6\xe2\x82\xac'"},
        ArrayTextCase{"LongTextByItsStart", [] { return Array(hyCreateString("abcdefghijkl")); }, 4,
                      "char 1x12 'abcdefgh' ..."},
        ArrayTextCase{"CellOfArrays",
                      [] {
                        Array a(hyCreateCellMatrix(1, 2));
                        hySetCell(a.get(), 0, hyCreateDoubleScalar(5));
                        hySetCell(a.get(), 1, hyCreateString("x"));
                        return a;
                      },
                      16, "cell 1x2 {double 1x1 5, char 1x1 'x'}"},
        ArrayTextCase{"StructWithFields",
                      [] {
                        const char* names[] = {"a", "b"};
                        Array a(hyCreateStructMatrix(1, 1, 2, names));
                        // Field "b" is deliberately left without a value and is expected to read
                        // "unset", like a null array.
                        hySetField(a.get(), 0, "a", hyCreateDoubleScalar(1));
                        return a;
                      },
                      16, "struct 1x1 (a: double 1x1 1, b: unset)"},
        ArrayTextCase{"Sparse",
                      [] {
                        Array a(hyCreateSparse(3, 3, 2, hyREAL));
                        // Row indices count from 0, the expected text from 1: rows 0 and 2 appear
                        // as 1 and 3.
                        hyGetIr(a.get())[0] = 0, hyGetIr(a.get())[1] = 2;
                        hyIndex* jc = hyGetJc(a.get());
                        // Column c owns the stored entries from jc[c] up to, but not including,
                        // jc[c + 1]. Column 0 has entry 0, column 1 has none (1 to 1) and column 2
                        // has entry 1, which gives (1,1) 4 and (3,3) 6.
                        jc[0] = 0, jc[1] = 1, jc[2] = 1, jc[3] = 2;
                        auto* data = static_cast<double*>(hyGetData(a.get()));
                        data[0] = 4, data[1] = 6;
                        return a;
                      },
                      16, "sparse double 3x3, 2 stored: (1,1) 4, (3,3) 6"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kyzor::demo
