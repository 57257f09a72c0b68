/*
 * Checks the exact JSON text written for arrays under each pair of output mode and special-float
 * notation. A WriteCase builds an array and lists its texts, and WriteTest holds two paths to
 * them: hyArray_to_json followed by json::serialize, and write_json_text straight into a string.
 * The small form is bare JSON where that suffices to tell the class, as for doubles, logicals,
 * char rows and single structs; other arrays keep the large form with its size and type. The later
 * tests cover refused classes, settings out of range, pending dimensions, the nesting limit and a
 * failed allocation.
 */
#include "veltrajson/frontend/hyArray_to_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArrayTestSupport.hpp"
#include "hyarray/hyArrayTesting.hpp"
#include "json/serialize.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/typed_array.hpp"
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

namespace veltra_json {
namespace {

using testing::cell;
using testing::numeric;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values are in column-major order: dimensions {2, 3} with 1, 4, 2, 5, 3, 6 make the rows 1, 2, 3
// and 4, 5, 6.
matrix::array_ptr doubles(std::vector<std::size_t> dims, std::vector<double> values) {
  return numeric<double>(std::move(dims), std::move(values));
}

// The number of UTF-16 units has to equal the product of the dimensions, since the copy writes all
// of them without a check. A character outside the basic plane counts as two.
matrix::array_ptr text(std::vector<std::size_t> dims, const std::u16string& units) {
  matrix::array_ptr a(hyCreateCharArray(dims.size(), dims.data()));
  std::copy(units.begin(), units.end(), static_cast<hyChar*>(hyGetData(a.get())));
  return a;
}

// Slots follow the order in which the names are given, not sorted order: with names b, a and one
// element, slot 0 belongs to b and slot 1 to a.
matrix::array_ptr structure(std::vector<std::size_t> dims, std::vector<const char*> names,
                            std::vector<matrix::array_ptr> slots) {
  matrix::array_ptr a(hyCreateStructArray(dims.size(), dims.data(), names.size(), names.data()));
  // release() passes each array on to the struct. A null entry releases as null and leaves its
  // slot unset, which some cases rely on.
  for (std::size_t i = 0; i < slots.size(); ++i) hySetCell(a.get(), i, slots[i].release());
  return a;
}

// Takes the arrays by value and moves them on, because a braced list would have to copy owning
// pointers. The comma fold runs from left to right, so the vector keeps the argument order.
template <class... A>
std::vector<matrix::array_ptr> arrays(A... a) {
  std::vector<matrix::array_ptr> v;
  (v.push_back(std::move(a)), ...);
  return v;
}

// What write_json_text writes for `array`.
std::string text_of(hyArray* array, OutputMode mode, NanInfFormat format) {
  std::string text;
  json::TextWriter out(text);
  write_json_text(array, mode, format, out);
  // The flush has to come before text is returned, so that output still held by the writer gets
  // into it.
  out.flush();
  return text;
}

struct WriteCase {
  std::string name;
  // Called once for each setting pair, so one pair's conversion cannot affect the array used for
  // the next.
  std::function<matrix::array_ptr()> make;
  // The JSON text for each setting pair: (large, string), (small, string),
  // (large, object), (small, object). A pair left out or "" expects:
  // (small, string) and (large, object) the text of (large, string);
  // (small, object) that of (small, string) when given, else that of
  // (large, object).
  std::vector<std::string> expected;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, WritesTheFormOfEachSettingPair) {
  const WriteCase& c = GetParam();
  // The order here has to match that of WriteCase::expected, because both are read with the same
  // index.
  const std::pair<OutputMode, NanInfFormat> pairs[] = {
      {OutputMode::large, NanInfFormat::string},
      {OutputMode::small, NanInfFormat::string},
      {OutputMode::large, NanInfFormat::object},
      {OutputMode::small, NanInfFormat::object}};
  std::string texts[4];
  // Runs in rising order because a fallback copies an entry that was filled in an earlier round.
  for (std::size_t i = 0; i < 4; ++i) {
    // An empty string can stand for "left out" because no JSON value has an empty text; even an
    // empty char array is written as two quotes.
    const auto given = [&c](std::size_t k) { return k < c.expected.size() && !c.expected[k].empty(); };
    if (given(i)) {
      texts[i] = c.expected[i];
    } else {
      // With entries 0 and 2 given, as in SingleSpecials, entry 1 copies 0 and entry 3 copies 2.
      // With entries 0 and 1 given, as in CharUtf8, entry 2 copies 0 and entry 3 copies 1. Entry 0
      // has nothing to fall back on, so a case has to supply it.
      texts[i] = texts[i < 3 ? 0 : given(1) ? 1 : 2];
    }
    const std::string& expected = texts[i];
    matrix::array_ptr array = c.make();
    // Both writers read the same array, one after the other, so the first must leave it fit for
    // the second. EXPECT lets the remaining pairs run after a mismatch.
    EXPECT_EQ(json::serialize(hyArray_to_json(array.get(), pairs[i].first, pairs[i].second)),
              expected)
        << "setting pair " << i;
    EXPECT_EQ(text_of(array.get(), pairs[i].first, pairs[i].second), expected) << "text of setting pair " << i;
  }
}

// The large form of a 0 by 0 double, which is also what an unset cell element or struct field is
// written as.
const std::string kEmptyDoubleLarge = R"({"kydata":[],"kysize":[0,0],"kytype":"double"})";

// Small doubles nest by row while kydata stays column-major. In Cube, element (i,j,k) is at i + 2j
// + 4k, so the first inner list takes positions 0 and 4, the values 1 and 2. A column becomes a
// flat list, which is why a row needs a second pair of brackets. Special floats are objects in the
// small form under either notation, because a bare "NaN" would look like a char row. An empty
// logical stays large, since a bare [] already stands for an empty double.
INSTANTIATE_TEST_SUITE_P(Numeric, WriteTest, ::testing::Values(
    WriteCase{"SpecialsColumnMajor", [] { return doubles({2, 2}, {1, kNaN, kInf, -kInf}); },
              {R"({"kydata":[1,"NaN","Inf","-Inf"],"kysize":[2,2],"kytype":"double"})",
               R"([[1,{"kydata":"Inf"}],[{"kydata":"NaN"},{"kydata":"-Inf"}]])",
               R"({"kydata":[1,{"kydata":"NaN"},{"kydata":"Inf"},{"kydata":"-Inf"}],"kysize":[2,2],"kytype":"double"})",
               R"([[1,{"kydata":"Inf"}],[{"kydata":"NaN"},{"kydata":"-Inf"}]])"}},
    WriteCase{"ScalarNaNSmallIsAlwaysObject",
              [] { return doubles({1, 1}, {-std::numeric_limits<double>::signaling_NaN()}); },
              {R"({"kydata":["NaN"],"kysize":[1,1],"kytype":"double"})", R"({"kydata":"NaN"})",
               R"({"kydata":[{"kydata":"NaN"}],"kysize":[1,1],"kytype":"double"})",
               R"({"kydata":"NaN"})"}},
    WriteCase{"Scalar", [] { return doubles({1, 1}, {2.5}); },
              {R"({"kydata":[2.5],"kysize":[1,1],"kytype":"double"})", "2.5",
               R"({"kydata":[2.5],"kysize":[1,1],"kytype":"double"})", "2.5"}},
    WriteCase{"EmptyDouble", [] { return doubles({0, 3}, {}); },
              {R"({"kydata":[],"kysize":[0,3],"kytype":"double"})", "[]",
               R"({"kydata":[],"kysize":[0,3],"kytype":"double"})", "[]"}},
    WriteCase{"Column", [] { return doubles({3, 1}, {1, 2, 3}); },
              {R"({"kydata":[1,2,3],"kysize":[3,1],"kytype":"double"})", "[1,2,3]",
               R"({"kydata":[1,2,3],"kysize":[3,1],"kytype":"double"})", "[1,2,3]"}},
    WriteCase{"Row", [] { return doubles({1, 3}, {1, 2, 3}); },
              {R"({"kydata":[1,2,3],"kysize":[1,3],"kytype":"double"})", "[[1,2,3]]",
               R"({"kydata":[1,2,3],"kysize":[1,3],"kytype":"double"})", "[[1,2,3]]"}},
    WriteCase{"Matrix", [] { return doubles({2, 3}, {1, 4, 2, 5, 3, 6}); },
              {R"({"kydata":[1,4,2,5,3,6],"kysize":[2,3],"kytype":"double"})",
               "[[1,2,3],[4,5,6]]",
               R"({"kydata":[1,4,2,5,3,6],"kysize":[2,3],"kytype":"double"})",
               "[[1,2,3],[4,5,6]]"}},
    WriteCase{"RowInThreeDimensions", [] { return doubles({1, 1, 3}, {1, 2, 3}); },
              {R"({"kydata":[1,2,3],"kysize":[1,1,3],"kytype":"double"})", "[[[1,2,3]]]",
               R"({"kydata":[1,2,3],"kysize":[1,1,3],"kytype":"double"})", "[[[1,2,3]]]"}},
    WriteCase{"Cube", [] { return doubles({2, 2, 2}, {1, 5, 3, 7, 2, 6, 4, 8}); },
              {R"({"kydata":[1,5,3,7,2,6,4,8],"kysize":[2,2,2],"kytype":"double"})",
               "[[[1,2],[3,4]],[[5,6],[7,8]]]",
               R"({"kydata":[1,5,3,7,2,6,4,8],"kysize":[2,2,2],"kytype":"double"})",
               "[[[1,2],[3,4]],[[5,6],[7,8]]]"}},
    WriteCase{"EmptyInThreeDimensions", [] { return doubles({2, 0, 3}, {}); },
              {R"({"kydata":[],"kysize":[2,0,3],"kytype":"double"})", "[[],[]]",
               R"({"kydata":[],"kysize":[2,0,3],"kytype":"double"})", "[[],[]]"}},
    WriteCase{"Int32ScalarIsAlwaysLarge", [] { return numeric<std::int32_t>({1, 1}, {5}); },
              {R"({"kydata":[5],"kysize":[1,1],"kytype":"int32"})"}},
    WriteCase{"Uint64MaxIsNearestDouble",
              [] { return numeric<std::uint64_t>({1, 1}, {~std::uint64_t{0}}); },
              {R"({"kydata":[18446744073709551616],"kysize":[1,1],"kytype":"uint64"})"}},
    WriteCase{"Int8", [] { return numeric<std::int8_t>({1, 2}, {-128, 127}); },
              {R"({"kydata":[-128,127],"kysize":[1,2],"kytype":"int8"})"}},
    WriteCase{"SingleSpecials", [] {
                // Singles are widened to double before writing, hence the long digits for 0.1f.
                // They keep the large form in small mode, because a bare number stands for a
                // double. The "" after the first text means that (small, string) repeats it.
                return numeric<float>({1, 3}, {0.1f, std::numeric_limits<float>::infinity(),
                                               std::numeric_limits<float>::quiet_NaN()});
              },
              {R"({"kydata":[0.10000000149011612,"Inf","NaN"],"kysize":[1,3],"kytype":"single"})", "",
               R"({"kydata":[0.10000000149011612,{"kydata":"Inf"},{"kydata":"NaN"}],"kysize":[1,3],"kytype":"single"})"}},
    WriteCase{"LogicalScalar", [] { return numeric<hyLogical>({1, 1}, {true}); },
              {R"({"kydata":[true],"kysize":[1,1],"kytype":"logical"})", "true",
               R"({"kydata":[true],"kysize":[1,1],"kytype":"logical"})", "true"}},
    WriteCase{"LogicalEmptyIsLargeInSmall", [] { return numeric<hyLogical>({0, 3}, {}); },
              {R"({"kydata":[],"kysize":[0,3],"kytype":"logical"})"}},
    WriteCase{"LogicalMatrix",
              [] { return numeric<hyLogical>({2, 2}, {true, false, false, true}); },
              {R"({"kydata":[true,false,false,true],"kysize":[2,2],"kytype":"logical"})",
               "[[true,false],[false,true]]",
               R"({"kydata":[true,false,false,true],"kysize":[2,2],"kytype":"logical"})",
               "[[true,false],[false,true]]"}},
    WriteCase{"ComplexScalarIsAlwaysLarge",
              [] { return numeric<double>({1, 1}, {1}, {2}); },
              {R"({"kycomplex":true,"kydata":[1,2],"kysize":[1,1],"kytype":"double"})"}},
    WriteCase{"ComplexSpecials",
              [] { return numeric<double>({2, 1}, {kNaN, 3}, {1, -kInf}); },
              {R"({"kycomplex":true,"kydata":["NaN",1,3,"-Inf"],"kysize":[2,1],"kytype":"double"})", "",
               R"({"kycomplex":true,"kydata":[{"kydata":"NaN"},1,3,{"kydata":"-Inf"}],"kysize":[2,1],"kytype":"double"})"}},
    WriteCase{"ComplexInt16", [] { return numeric<std::int16_t>({1, 1}, {-3}, {4}); },
              {R"({"kycomplex":true,"kydata":[-3,4],"kysize":[1,1],"kytype":"int16"})"}}),
    [](const auto& info) { return info.param.name; });

// Text is written as UTF-8, but kysize counts UTF-16 units: CharUtf8 has size [1,3] for two
// characters that take six bytes. Its bytes are in ordinary literals because raw ones do not
// process escapes. A 2 by 2 char array stays large, as a single string cannot show its rows. In
// the small form a struct with no elements and a 1 by 1 struct with no fields both become {}, so
// size and field names are not kept there.
INSTANTIATE_TEST_SUITE_P(TextCellStruct, WriteTest, ::testing::Values(
    WriteCase{"CharRow", [] { return text({1, 2}, u"ab"); },
              {R"({"kydata":["ab"],"kysize":[1,2],"kytype":"char"})", R"("ab")",
               R"({"kydata":["ab"],"kysize":[1,2],"kytype":"char"})", R"("ab")"}},
    WriteCase{"CharUtf8", [] { return text({1, 3}, u"\u00e9\U0001F600"); },
              {"{\"kydata\":[\"\xc3\xa9\xf0\x9f\x98\x80\"],\"kysize\":[1,3],\"kytype\":\"char\"}",
               "\"\xc3\xa9\xf0\x9f\x98\x80\""}},
    WriteCase{"CharEmpty", [] { return text({0, 0}, u""); },
              {R"({"kydata":[""],"kysize":[0,0],"kytype":"char"})", R"("")",
               R"({"kydata":[""],"kysize":[0,0],"kytype":"char"})", R"("")"}},
    WriteCase{"CharMatrixIsLarge", [] { return text({2, 2}, u"abcd"); },
              {R"({"kydata":["abcd"],"kysize":[2,2],"kytype":"char"})"}},
    WriteCase{"CellWithUnsetElement", [] {
                // The null pointer leaves the second element unset. It comes out as an empty
                // double, in full in large mode and as [] in small mode. The cell keeps its own
                // wrapper in both modes, and the mode applies to the elements inside it.
                return cell({1, 2}, arrays(doubles({1, 1}, {kNaN}), matrix::array_ptr()));
              },
              {R"({"kydata":[{"kydata":["NaN"],"kysize":[1,1],"kytype":"double"},)" +
                   kEmptyDoubleLarge + R"(],"kysize":[1,2],"kytype":"cell"})",
               R"({"kydata":[{"kydata":"NaN"},[]],"kysize":[1,2],"kytype":"cell"})",
               R"({"kydata":[{"kydata":[{"kydata":"NaN"}],"kysize":[1,1],"kytype":"double"},)" +
                   kEmptyDoubleLarge + R"(],"kysize":[1,2],"kytype":"cell"})",
               R"({"kydata":[{"kydata":"NaN"},[]],"kysize":[1,2],"kytype":"cell"})"}},
    WriteCase{"EmptyCell", [] { return cell({0, 0}, {}); },
              {R"({"kydata":[],"kysize":[0,0],"kytype":"cell"})"}},
    WriteCase{"StructScalarFieldsSorted", [] {
                // The fields are created as b, a but written as a, b. The values have to move
                // along with their names: "x" was given first and still ends up under b.
                return structure({1, 1}, {"b", "a"}, arrays(text({1, 1}, u"x"), doubles({1, 1}, {1})));
              },
              {R"({"kydata":{"a":[{"kydata":[1],"kysize":[1,1],"kytype":"double"}],"b":[{"kydata":["x"],"kysize":[1,1],"kytype":"char"}]},"kysize":[1,1],"kytype":"struct"})",
               R"({"a":1,"b":"x"})",
               R"({"kydata":{"a":[{"kydata":[1],"kysize":[1,1],"kytype":"double"}],"b":[{"kydata":["x"],"kysize":[1,1],"kytype":"char"}]},"kysize":[1,1],"kytype":"struct"})",
               R"({"a":1,"b":"x"})"}},
    WriteCase{"StructOneByOneByTwoIsLarge", [] {
                // The first two dimensions are 1, but there are two elements, so a test of rows
                // and columns alone would wrongly take this for a single struct. It keeps the
                // wrapper and a list for each field, and the list's items are in small form: 1 and
                // [].
                return structure({1, 1, 2}, {"a"}, arrays(doubles({1, 1}, {1}), matrix::array_ptr()));
              },
              {R"({"kydata":{"a":[{"kydata":[1],"kysize":[1,1],"kytype":"double"},)" +
                   kEmptyDoubleLarge + R"(]},"kysize":[1,1,2],"kytype":"struct"})",
               R"({"kydata":{"a":[1,[]]},"kysize":[1,1,2],"kytype":"struct"})"}},
    WriteCase{"StructEmptyIsEmptyObjectInSmall", [] { return structure({0, 1}, {"a"}, {}); },
              {R"({"kydata":{"a":[]},"kysize":[0,1],"kytype":"struct"})", "{}",
               R"({"kydata":{"a":[]},"kysize":[0,1],"kytype":"struct"})", "{}"}},
    WriteCase{"StructWithoutFields", [] { return structure({1, 1}, {}, {}); },
              {R"({"kydata":{},"kysize":[1,1],"kytype":"struct"})", "{}",
               R"({"kydata":{},"kysize":[1,1],"kytype":"struct"})", "{}"}},
    WriteCase{"NestedCellsAndStructs", [] {
                // The mode reaches every level on its own terms: in small mode the struct turns
                // into a plain object, while the cells around and inside it and the uint8 value
                // keep their wrappers.
                return cell({1, 1}, arrays(structure(
                    {1, 1}, {"c"}, arrays(cell({1, 1}, arrays(numeric<std::uint8_t>({1, 1}, {7})))))));
              },
              {R"({"kydata":[{"kydata":{"c":[{"kydata":[{"kydata":[7],"kysize":[1,1],"kytype":"uint8"}],"kysize":[1,1],"kytype":"cell"}]},"kysize":[1,1],"kytype":"struct"}],"kysize":[1,1],"kytype":"cell"})",
               R"({"kydata":[{"c":{"kydata":[{"kydata":[7],"kysize":[1,1],"kytype":"uint8"}],"kysize":[1,1],"kytype":"cell"}}],"kysize":[1,1],"kytype":"cell"})"}}),
    [](const auto& info) { return info.param.name; });

TEST(VeltraToJsonTest, ClassesWithoutJsonFormAreRefusedByTheArrayLibrary) {
  std::vector<matrix::array_ptr> refused;
  refused.emplace_back(hyCreateFunctionHandle("f"));
  refused.emplace_back(hyCreateOpaque());
  refused.emplace_back(hyCreateClassObject("C"));
  refused.emplace_back(hyCreateSparse(2, 2, 1, hyREAL));
  refused.emplace_back(hyCreateSparse(2, 2, 1, hyCOMPLEX));
  refused.emplace_back(hyCreateSparseLogicalMatrix(1, 1, 1));
  // A refused array inside a cell has to fail the whole conversion, not just drop the element.
  refused.push_back(cell({1, 1}, arrays(matrix::array_ptr(hyCreateOpaque()))));
  for (const auto& array : refused) {
    // Neither mode may let these arrays through, and both writers are tried for each.
    for (OutputMode mode : {OutputMode::large, OutputMode::small}) {
      EXPECT_THROW(hyArray_to_json(array.get(), mode, NanInfFormat::string), std::invalid_argument)
          << hyGetClassName(array.get());
      EXPECT_THROW(text_of(array.get(), mode, NanInfFormat::string), std::invalid_argument)
          << hyGetClassName(array.get());
    }
  }
  // Null is an error at the top level, although a null element inside a cell is written as an
  // empty double.
  EXPECT_THROW(hyArray_to_json(nullptr, OutputMode::small, NanInfFormat::string),
               std::invalid_argument);
  // Entry 0 is the function handle, whose class name has to appear in the message.
  try {
    hyArray_to_json(refused[0].get(), OutputMode::large, NanInfFormat::object);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported array class: function_handle");
  }
}

// One setting out of range is enough to give null, even when the other is valid. No exception is
// thrown, and the text writer agrees by writing the word null.
TEST(VeltraToJsonTest, SettingPairOutsideTheFourGivesNull) {
  matrix::array_ptr array = doubles({1, 1}, {1});
  EXPECT_TRUE(hyArray_to_json(array.get(), static_cast<OutputMode>(2), NanInfFormat::string)
                  .is<json::Null>());
  EXPECT_TRUE(hyArray_to_json(array.get(), OutputMode::large, static_cast<NanInfFormat>(-1))
                  .is<json::Null>());
  EXPECT_EQ(text_of(array.get(), static_cast<OutputMode>(2), NanInfFormat::string), "null");
}

TEST(VeltraToJsonTest, PendingDimensionsAreSettled) {
  // Declared before the array that borrows it, so it is destroyed after that array.
  double data[6] = {1, 4, 2, 5, 3, 6};
  matrix::array_ptr array(hyCreateDoubleMatrix(0, 0, hyREAL));
  ASSERT_TRUE(hySetBorrowedData(array.get(), data));
  const std::size_t dims[2] = {2, 3};
  ASSERT_TRUE(array->set_dimensions(dims, 2));
  // Makes sure that the dimensions really are pending; otherwise the checks below would prove
  // nothing about settling them.
  ASSERT_TRUE(array->has_opaque_dimensions());
  EXPECT_EQ(json::serialize(hyArray_to_json(array.get(), OutputMode::small, NanInfFormat::string)),
            "[[1,2,3],[4,5,6]]");
  // Writing has a side effect on its argument: the array's dimensions are settled once it has been
  // converted.
  EXPECT_FALSE(array->has_opaque_dimensions());
}

// Cells nested `levels` deep around a double.
matrix::array_ptr nested_cells(std::size_t levels) {
  matrix::array_ptr array = doubles({1, 1}, {1});
  // The old array moves into the new cell before the assignment replaces it. The double is not
  // counted as a level, so levels = 0 returns it bare.
  for (std::size_t i = 0; i < levels; ++i) array = cell({1, 1}, arrays(std::move(array)));
  return array;
}

TEST(VeltraToJsonTest, NestingIsLimited) {
  // The limit is inclusive: exactly max_array_nesting_depth cells still convert, and one more is
  // refused.
  matrix::array_ptr deepest = nested_cells(max_array_nesting_depth);
  const std::string text =
      json::serialize(hyArray_to_json(deepest.get(), OutputMode::small, NanInfFormat::string));
  // Each cell adds the same 44 characters around its content, and the innermost double is the
  // single character 1, so the length is 512 * 44 + 1 = 22529. This check and the message below
  // spell out 512, so both have to change along with the limit.
  EXPECT_EQ(text.size(), 512 * (std::string(R"({"kydata":[],"kysize":[1,1],"kytype":"cell"})").size()) + 1);
  EXPECT_EQ(text_of(deepest.get(), OutputMode::small, NanInfFormat::string), text);
  matrix::array_ptr too_deep = nested_cells(max_array_nesting_depth + 1);
  // The text writer has to enforce the limit by itself, as it is called here without the tree
  // being built first.
  EXPECT_THROW(text_of(too_deep.get(), OutputMode::small, NanInfFormat::string), std::runtime_error);
  try {
    hyArray_to_json(too_deep.get(), OutputMode::large, NanInfFormat::string);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Array nested too deeply: more than 512 levels of cells and structs");
  }
}

TEST(VeltraToJsonTest, PlaceholderCreationFailureGivesBadAlloc) {
  // One array for two slots leaves the second unset, so the conversion has to create a placeholder
  // for it.
  matrix::array_ptr array = cell({1, 2}, arrays(doubles({1, 1}, {1})));
  // Set up after the array is built, so that the failure hits the conversion and not the test's
  // own preparation. It has to surface as bad_alloc, not as a missing or null element in the
  // output.
  hyarray::testing::ScopedCreationFailure failure(0);
  EXPECT_THROW(hyArray_to_json(array.get(), OutputMode::small, NanInfFormat::string),
               std::bad_alloc);
}

}  // namespace
}  // namespace veltra_json
