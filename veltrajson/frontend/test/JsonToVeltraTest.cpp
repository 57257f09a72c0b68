/*
 * Turns JSON texts into arrays through Visitor and compares what comes out with expected text. A
 * case passes from parse() to convert(), which folds both outcomes into one string: the described
 * array, or "error: " and the failure text. Three parameterized suites share this path: ReadTest
 * compares that string, WhereTest the recorded place of a failure, and BudgetTest the bytes
 * charged. The plain tests after them check what the string cannot show, such as exception types,
 * NaN bits and array properties. FailurePath, InputBudget and ScopedCreationFailure are never
 * passed to the conversion: a test declares one as a local beforehand, and it acts until its scope
 * ends.
 */
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <boost/numeric/conversion/cast.hpp>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "ArrayTestSupport.hpp"
#include "hyarray/hyArrayTesting.hpp"
#include "jsontext/TextParser.hpp"
#include "matrix/from_veltra.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/text/FailurePath.hpp"

namespace veltra_json {
namespace {

using Visitor = json_value_to_veltra_visitor<detail::to_hyArray_visitor>;

// A failed parse is recorded with EXPECT rather than ASSERT, because a fatal GoogleTest assertion
// can only be used in a function returning void. The test therefore runs on with whatever value
// the outcome holds, and the streamed text tells which input was at fault.
json::Value parse(const std::string& text) {
  jsontext::ParseOutcome outcome = jsontext::parse(text);
  EXPECT_EQ(outcome.result, json::ParseResult::success) << text;
  // The value is a member of a local, which a return statement does not move by itself; without
  // std::move this would ask for a copy of the whole tree.
  return std::move(outcome.value);
}

// The array that `value` converts to, described, or "error: " + the text of
// the failure.
std::string convert(const json::Value& value) {
  // Anything derived from std::exception, std::bad_alloc included, ends up as text here, so a test
  // that cares about the exception's type must call the visitor directly. An exception of another
  // kind escapes and fails the test.
  try {
    // The result stays in a local owner while describe() reads it through the raw pointer on the
    // next line.
    matrix::array_ptr array(Visitor()(value));
    return testing::describe(array.get());
  } catch (const std::exception& e) {
    // The "error" at the start is what BudgetTest looks for to tell a failure from a description,
    // so the prefix has to stay at position 0.
    return std::string("error: ") + e.what();
  }
}

// One input and the single string it must give. The name becomes the last part of the test's name,
// so within one instantiation it must be unique and made of letters, digits and underscores only.
struct ReadCase {
  std::string name;
  std::string json;
  std::string expected;  // testing::describe text, or "error: " + failure text
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; the instantiations below all feed the one test body, so a new case
// needs only a table entry.
class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, GivesTheArrayOrTheFailureText) {
  EXPECT_EQ(convert(parse(GetParam().json)), GetParam().expected) << GetParam().json;
}

// What a string gives where a plain number is required. Real double and single data in the large
// form accept "NaN" and "Inf" as strings; small-form leaves, complex data and integer classes do
// not, and the cases for those expect this text.
const std::string kNumberToDouble = "error: invalid conversion: string to double";

// A description lists class, dimensions and values. StringCountsUtf16Units expects 1x4 because the
// text has one unit for the a, one for the accented letter and two for the surrogate pair. In
// StringKeepsNul the expected literal is split before b: a hex escape takes every hex digit that
// follows, so \x80b would be read as one escape. An object with kydata but no kytype is read as a
// special float and its other members are ignored, while an object with neither becomes a struct
// with sorted fields.
INSTANTIATE_TEST_SUITE_P(SmallForms, ReadTest, ::testing::Values(
    ReadCase{"Number", "5", "double 1x1 [5]"},
    ReadCase{"NumberInOneArray", "[5]", "double 1x1 [5]"},
    ReadCase{"NumberInTwoArrays", "[[5]]", "double 1x1 [5]"},
    ReadCase{"True", "true", "logical 1x1 [true]"},
    ReadCase{"False", "false", "logical 1x1 [false]"},
    ReadCase{"StringNaNIsText", "\"NaN\"", "char 1x3 'NaN'"},
    ReadCase{"EmptyString", "\"\"", "char 1x0 ''"},
    ReadCase{"StringCountsUtf16Units", "\"a\\u00e9\\ud83d\\ude00\"", "char 1x4 'a\xc3\xa9\xf0\x9f\x98\x80'"},
    ReadCase{"StringKeepsNul", "\"a\\u0000b\"", "char 1x3 'a\xe2\x90\x80" "b'"},
    ReadCase{"Null", "null", "error: Unsupported JSON Type: null"},
    ReadCase{"SpecialFloatObject", "{\"kydata\": \"-Inf\", \"other\": 1}", "double 1x1 [-Inf]"},
    ReadCase{"SpecialFloatObjectNaN", "{\"kydata\": \"NaN\"}", "double 1x1 [NaN]"},
    ReadCase{"SpecialFloatWrongCase", "{\"kydata\": \"inf\"}",
             "error: String \"inf\" is not a valid value for a numeric array"},
    ReadCase{"SpecialFloatNotString", "{\"kydata\": 5}",
             "error: Expected a data inside special float objects to be a string"},
    ReadCase{"PlainObjectSortsFields", "{\"b\": 1, \"a\": \"x\"}",
             "struct 1x1 (a,b) {a=char 1x1 'x', b=double 1x1 [1]}"},
    ReadCase{"PlainObjectNested", "{\"s\": {\"t\": [true, false]}}",
             "struct 1x1 (s) {s=struct 1x1 (t) {t=logical 2x1 [true false]}}"},
    ReadCase{"EmptyObject", "{}", "struct 1x1 () {}"},
    ReadCase{"PlainObjectMemberFails", "{\"a\": 1, \"b\": null}",
             "error: Unsupported JSON Type: null"},
    ReadCase{"EmptyKeyIsAField", "{\"\": 1}", "struct 1x1 () {=double 1x1 [1]}"},
    ReadCase{"NulInKeyIsRefused", "{\"a\\u0000\": 1, \"a\": 2}",
             "error: Invalid field name: it holds a NUL character"}),
    [](const auto& info) { return info.param.name; });

// The first leaf picks the class and the first element at each depth picks the sizes, so swapping
// true and 1 changes the failure text. A single level gives a column: [1,2,3] has sizes {3} and
// dimensions 3x1. In ThreeLevels the outermost index runs fastest, so 1 is followed by 5, the leaf
// at (1,0,0), then 3 and 7. An innermost size of 0 gives 0x0 whatever the outer sizes are.
// ManyRowsColumnMajor has nine rows, one more than a band of eight, so its last row is written in
// a second band, to positions 8 and 17.
INSTANTIATE_TEST_SUITE_P(NestedArrays, ReadTest, ::testing::Values(
    ReadCase{"Column", "[1,2,3]", "double 3x1 [1 2 3]"},
    ReadCase{"Row", "[[1,2,3]]", "double 1x3 [1 2 3]"},
    ReadCase{"ThreeByTwoColumnMajor", "[[1,2],[3,4],[5,6]]", "double 3x2 [1 3 5 2 4 6]"},
    ReadCase{"ThreeLevels", "[[[1,2],[3,4]],[[5,6],[7,8]]]", "double 2x2x2 [1 5 3 7 2 6 4 8]"},
    ReadCase{"FourLevels", "[[[[1,2]]],[[[3,4]]]]", "double 2x1x1x2 [1 3 2 4]"},
    ReadCase{"Empty", "[]", "double 0x0 []"},
    ReadCase{"EmptyInside", "[[],[]]", "double 0x0 []"},
    ReadCase{"EmptyThenFull", "[[],[1]]", "error: Array does not have consistent sizes"},
    ReadCase{"ArrayThenLeaf", "[[1],2]", "error: Array does not have consistent depths"},
    ReadCase{"LeafThenArray", "[1,[2]]", "error: Array does not have consistent depths"},
    ReadCase{"ShortRow", "[[1,2],[3]]", "error: Array does not have consistent sizes"},
    ReadCase{"DeepSizesInOneOuterElement", "[[[1,2],[3]]]",
             "error: Array does not have consistent sizes"},
    ReadCase{"LastElementTooDeep", "[[1,2],[3,[4]]]", "error: Array does not have consistent depths"},
    ReadCase{"Logical", "[[true,false],[false,true]]", "logical 2x2 [true false false true]"},
    ReadCase{"LogicalThenNumber", "[true,1]", "error: Array has mixed data types"},
    ReadCase{"NumberThenLogical", "[1,true]", "error: invalid conversion: bool to double"},
    ReadCase{"FirstLeafString", "[\"a\"]", "error: Array has an unsupported type"},
    ReadCase{"FirstLeafNull", "[null]", "error: Array has an unsupported type"},
    ReadCase{"SpecialFloatObjectLeaf", "[1,{\"kydata\":\"NaN\"},{\"kydata\":\"Inf\"}]",
             "double 3x1 [1 NaN Inf]"},
    ReadCase{"ObjectFirstLeaf", "[{\"kydata\":\"-Inf\"},2]", "double 2x1 [-Inf 2]"},
    ReadCase{"SpecialFloatStringLeaf", "[1,\"NaN\"]", kNumberToDouble},
    ReadCase{"BadSpecialFloatLeaf", "[1,{\"x\":1}]", "error: kydata field not found"},
    // Leaves are converted in column-major order: (2,1) fails before (1,2).
    ReadCase{"FirstFailureInColumnMajorOrder", "[[1,\"a\"],[{\"x\":1},2]]",
             "error: kydata field not found"},
    ReadCase{"FirstFailureInColumnMajorOrderPastABand",
             "[[1],[2],[3],[4],[5],[6],[7],[8],[9],[\"a\"]]", kNumberToDouble},
    ReadCase{"ManyRowsColumnMajor", "[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14],[15,16],[17,18]]",
             "double 9x2 [1 3 5 7 9 11 13 15 17 2 4 6 8 10 12 14 16 18]"}),
    [](const auto& info) { return info.param.name; });

// {"kytype": type, "kysize": size, "kydata": data} plus `extra` members.
std::string form(const std::string& type, const std::string& size, const std::string& data,
                 const std::string& extra = "") {
  // Each argument is pasted in as raw JSON. A string needs its own quotes, as in "\"double\"", and
  // a case can put the wrong kind of value in any slot, such as 5 for the type, or nest one form
  // in another's data. The comma before the extra members is written only when there are some,
  // since JSON allows no trailing comma.
  return "{\"kytype\":" + type + ",\"kysize\":" + size + ",\"kydata\":" + data +
         (extra.empty() ? "" : "," + extra) + "}";
}

// These cases cover the checks on the three members themselves. In the overflow cases 4294967296 x
// 4294967296 x 2 is 2^65, which wraps to 0 in 64 bits and would then agree with an empty kydata,
// so the overflow has to be noticed by itself. KysizeTooLarge uses 2^64, one more than 64 unsigned
// bits can hold. Zero is accepted as a dimension. KytypeNotStringBeforeKysizeEntries has two wrong
// members and fixes which is reported: the kytype, before the entries of kysize.
INSTANTIATE_TEST_SUITE_P(LargeFormFrame, ReadTest, ::testing::Values(
    ReadCase{"MissingKysize", "{\"kytype\":\"double\",\"kydata\":[]}",
             "error: Invalid format: kysize, or kydata fields not found"},
    ReadCase{"MissingKydata", "{\"kytype\":\"double\",\"kysize\":[0,0]}",
             "error: Invalid format: kysize, or kydata fields not found"},
    ReadCase{"KysizeNotArray", form("\"double\"", "5", "[]"), "error: kysize must be an array"},
    ReadCase{"KysizeOneEntry", form("\"double\"", "[3]", "[1,2,3]"),
             "error: kysize must be an array of positive integers"},
    ReadCase{"KysizeFraction", form("\"double\"", "[2.5,1]", "[1,2]"),
             "error: kysize must be an array of positive integers"},
    ReadCase{"KysizeNegative", form("\"double\"", "[2,-1]", "[]"),
             "error: kysize must be an array of positive integers"},
    ReadCase{"KysizeTooLarge", form("\"double\"", "[18446744073709551616,0]", "[]"),
             "error: kysize must be an array of positive integers"},
    // A product of the dimensions beyond 64 bits is refused as a size that
    // no kydata can match, for every kind of array, as in protobuf.
    ReadCase{"KysizeProductOverflowsDouble", form("\"double\"", "[4294967296,4294967296,2]", "[]"),
             "error: Data size does not match kysize specified"},
    ReadCase{"KysizeProductOverflowsCell", form("\"cell\"", "[4294967296,4294967296,2]", "[]"),
             "error: Data size does not match kysize specified"},
    ReadCase{"KysizeProductOverflowsChar", form("\"char\"", "[4294967296,4294967296,2]", "[\"a\"]"),
             "error: Data size does not match kysize specified"},
    ReadCase{"KysizeProductOverflowsStruct", form("\"struct\"", "[4294967296,4294967296,2]", "{}"),
             "error: Data size does not match kysize specified"},
    ReadCase{"KysizeString", form("\"double\"", "[\"1\",1]", "[1]"),
             "error: kysize must be an array of positive integers"},
    ReadCase{"KytypeNotStringBeforeKysizeEntries", form("5", "[-1]", "[]"),
             "error: invalid conversion: double to string"},
    ReadCase{"UnknownKytype", form("\"Double\"", "[1,1]", "[1]"),
             "error: Unsupported kytype: \"Double\""},
    ReadCase{"EmptyWithZeroDimension", form("\"double\"", "[0,3]", "[]"), "double 0x3 []"},
    ReadCase{"MoreDimensions", form("\"double\"", "[1,2,1]", "[1,2]"), "double 1x2x1 [1 2]"},
    ReadCase{"KydataNotArray", form("\"int32\"", "[1,1]", "{}"),
             "error: kydata of int32 type must be a array"}),
    [](const auto& info) { return info.param.name; });

// Complex data alternates real and imaginary values, so [1,-2,3,-4] is 1|-2 and 3|-4, and 1x2
// needs four values. An odd count is called incomplete; an even but wrong one is a size mismatch.
// Where an input has two faults the case fixes which wins: [1,256] for 2x2 reports the element,
// [1,-1] for one uint8 reports the count. Numbers arrive as doubles, so 9223372036854775807 has
// already become 2^63 and overflows int64; the double below it is 1024 less and fits.
// SingleJustAboveLargest is refused although rounding would bring it back to the largest float.
INSTANTIATE_TEST_SUITE_P(LargeFormNumeric, ReadTest, ::testing::Values(
    ReadCase{"DoubleWithSpecialStrings", form("\"double\"", "[1,3]", "[1,\"NaN\",3]"),
             "double 1x3 [1 NaN 3]"},
    ReadCase{"DoubleWithInfAndObject", form("\"double\"", "[1,2]", "[\"Inf\",{\"kydata\":\"-Inf\"}]"),
             "double 1x2 [Inf -Inf]"},
    ReadCase{"DoubleBadSpecialObject", form("\"double\"", "[1,1]", "[{\"kydata\":5}]"),
             "error: Expected a data inside special float objects to be a string"},
    ReadCase{"DoubleBoolElement", form("\"double\"", "[1,1]", "[true]"),
             "error: invalid conversion: bool to double"},
    ReadCase{"ComplexSpecialStringRefused",
             form("\"double\"", "[1,3]", "[1,0,\"NaN\",0,3,0]", "\"kycomplex\":true"),
             kNumberToDouble},
    ReadCase{"ComplexSpecialObject",
             form("\"double\"", "[1,2]", "[1,{\"kydata\":\"NaN\"},3,4]", "\"kycomplex\":true"),
             "double 1x2 complex [1|NaN 3|4]"},
    ReadCase{"ComplexFalseIsReal", form("\"double\"", "[1,1]", "[7]", "\"kycomplex\":false"),
             "double 1x1 [7]"},
    ReadCase{"ComplexIncomplete", form("\"double\"", "[1,2]", "[1,2,3]", "\"kycomplex\":true"),
             "error: Complex data is incomplete"},
    ReadCase{"ComplexOneValue", form("\"double\"", "[1,2]", "[1]", "\"kycomplex\":true"),
             "error: Complex data is incomplete"},
    ReadCase{"ComplexEmpty", form("\"double\"", "[1,2]", "[]", "\"kycomplex\":true"),
             "error: Data size does not match kysize specified"},
    ReadCase{"ComplexTwoPairs", form("\"double\"", "[1,2]", "[1,2]", "\"kycomplex\":true"),
             "error: Data size does not match kysize specified"},
    ReadCase{"ComplexTooLong", form("\"double\"", "[1,2]", "[1,2,3,4,5,6]", "\"kycomplex\":true"),
             "error: Data size does not match kysize specified"},
    ReadCase{"ComplexNoElements", form("\"double\"", "[0,2]", "[1,2]", "\"kycomplex\":true"),
             "error: Data size does not match kysize specified"},
    ReadCase{"ComplexEmptyArray", form("\"single\"", "[0,2]", "[]", "\"kycomplex\":true"),
             "single 0x2 complex []"},
    ReadCase{"ComplexNotBoolean", form("\"double\"", "[1,1]", "[1]", "\"kycomplex\":7"),
             "error: invalid conversion: double to bool"},
    ReadCase{"ImaginaryPartReadFirst",
             form("\"int16\"", "[1,1]", "[1.5,2.5]", "\"kycomplex\":true"),
             "error: 2.5 is not a integral value"},
    ReadCase{"Int16Complex", form("\"int16\"", "[2,1]", "[1,-2,3,-4]", "\"kycomplex\":true"),
             "int16 2x1 complex [1|-2 3|-4]"},
    ReadCase{"Int8Limits", form("\"int8\"", "[1,2]", "[127,-128]"), "int8 1x2 [127 -128]"},
    ReadCase{"Int8PositiveOverflow", form("\"int8\"", "[1,1]", "[128]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"Int8NegativeOverflow", form("\"int8\"", "[1,1]", "[-129]"),
             "error: bad numeric conversion: negative overflow"},
    ReadCase{"Int8Fraction", form("\"int8\"", "[1,1]", "[1.5]"), "error: 1.5 is not a integral value"},
    ReadCase{"Int8Exponent", form("\"int8\"", "[1,1]", "[1.25e1]"),
             "error: 12.5 is not a integral value"},
    ReadCase{"Int8String", form("\"int8\"", "[1,1]", "[\"NaN\"]"), kNumberToDouble},
    ReadCase{"Uint8NegativeZero", form("\"uint8\"", "[1,1]", "[-0]"), "uint8 1x1 [0]"},
    ReadCase{"Uint8MinusOne", form("\"uint8\"", "[1,1]", "[-1]"),
             "error: bad numeric conversion: negative overflow"},
    ReadCase{"Uint8WrongCount", form("\"uint8\"", "[2,2]", "[1,2,3]"),
             "error: Data size does not match kysize specified"},
    ReadCase{"ElementFailsBeforeCount", form("\"uint8\"", "[2,2]", "[1,256]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"TooLongAfterConversion", form("\"uint8\"", "[1,1]", "[1,-1]"),
             "error: Data size does not match kysize specified"},
    // Bounds are compared as doubles, so -2^63 is refused like the production
    // server refuses it; the next double above it is taken.
    ReadCase{"Int64Minimum", form("\"int64\"", "[1,1]", "[-9223372036854775808]"),
             "error: bad numeric conversion: negative overflow"},
    ReadCase{"Int64AboveMinimum", form("\"int64\"", "[1,1]", "[-9223372036854774784]"),
             "int64 1x1 [-9223372036854774784]"},
    ReadCase{"Int64BelowMinimum", form("\"int64\"", "[1,1]", "[-9223372036854777856]"),
             "error: bad numeric conversion: negative overflow"},
    ReadCase{"Int64Maximum", form("\"int64\"", "[1,1]", "[9223372036854775807]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"Int64Extremes",
             form("\"int64\"", "[1,2]", "[9223372036854774784,-9223372036854774784]"),
             "int64 1x2 [9223372036854774784 -9223372036854774784]"},
    ReadCase{"Uint64Largest", form("\"uint64\"", "[1,1]", "[18446744073709549568]"),
             "uint64 1x1 [18446744073709549568]"},
    ReadCase{"Uint64TwoTo64", form("\"uint64\"", "[1,1]", "[18446744073709551615]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"Uint32Range", form("\"uint32\"", "[1,2]", "[4294967295,0]"), "uint32 1x2 [4294967295 0]"},
    ReadCase{"Int32Overflow", form("\"int32\"", "[1,1]", "[2147483648]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"Uint16Overflow", form("\"uint16\"", "[1,1]", "[65536]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"InfinityFailsIntegerRange", form("\"int32\"", "[1,1]", "[1e400]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"SingleRounds", form("\"single\"", "[1,2]", "[0.1,3.4e38]"),
             "single 1x2 [0.10000000149011612 3.3999999521443642e+38]"},
    ReadCase{"SinglePositiveOverflow", form("\"single\"", "[1,1]", "[1e39]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"SingleJustAboveLargest", form("\"single\"", "[1,1]", "[3.4028235e38]"),
             "error: bad numeric conversion: positive overflow"},
    ReadCase{"SingleNegativeOverflow", form("\"single\"", "[1,1]", "[-1e39]"),
             "error: bad numeric conversion: negative overflow"},
    ReadCase{"SingleSpecials", form("\"single\"", "[1,3]", "[\"Inf\",\"-Inf\",{\"kydata\":\"NaN\"}]"),
             "single 1x3 [Inf -Inf NaN]"},
    ReadCase{"Logical", form("\"logical\"", "[1,2]", "[true,false]"), "logical 1x2 [true false]"},
    ReadCase{"LogicalIgnoresKycomplex", form("\"logical\"", "[1,2]", "[true,false]", "\"kycomplex\":7"),
             "logical 1x2 [true false]"},
    ReadCase{"LogicalNumberElement", form("\"logical\"", "[1,1]", "[1]"),
             "error: invalid conversion: double to bool"},
    ReadCase{"LogicalWrongCount", form("\"logical\"", "[1,2]", "[true]"),
             "error: Data size does not match kysize specified"}),
    [](const auto& info) { return info.param.name; });

// Char sizes count UTF-16 units: shorter text is padded with zeros, longer text is refused. Struct
// values are taken field after field and only the total has to match, as StructFieldsFilledInTurn
// shows: a has 1,2,3 and b has 4, which gives a=1 and a=2, then b=3 and b=4. A member that is not
// an array is reported even when earlier members have already used up the room. Cell elements are
// converted before the count is judged, so a null among too few elements is reported as the null.
// The object, enum and string types always fail, and their cases fix which check speaks first.
INSTANTIATE_TEST_SUITE_P(LargeFormOthers, ReadTest, ::testing::Values(
    ReadCase{"CharRow", form("\"char\"", "[1,2]", "[\"hi\"]"), "char 1x2 'hi'"},
    ReadCase{"CharMatrixColumnMajor", form("\"char\"", "[2,2]", "[\"abcd\"]"), "char 2x2 'abcd'"},
    ReadCase{"CharShortTextLeavesZeros", form("\"char\"", "[1,3]", "[\"a\"]"),
             "char 1x3 'a\xe2\x90\x80\xe2\x90\x80'"},
    ReadCase{"CharLongTextRefused", form("\"char\"", "[1,2]", "[\"abc\"]"),
             "error: kydata for char arrays holds more characters than kysize specified"},
    ReadCase{"CharSurrogatePairIsTwoUnits", form("\"char\"", "[1,1]", "[\"\\ud83d\\ude00\"]"),
             "error: kydata for char arrays holds more characters than kysize specified"},
    ReadCase{"CharTwoStrings", form("\"char\"", "[1,2]", "[\"a\",\"b\"]"),
             "error: kydata for char arrays must be in the format [\"<data>\"]"},
    ReadCase{"CharNoString", form("\"char\"", "[1,2]", "[]"),
             "error: kydata for char arrays must be in the format [\"<data>\"]"},
    ReadCase{"CharNumber", form("\"char\"", "[1,1]", "[1]"),
             "error: invalid conversion: double to string"},
    ReadCase{"CharKydataString", form("\"char\"", "[1,2]", "\"hi\""),
             "error: kydata of char type must be a array"},
    ReadCase{"Cell", form("\"cell\"", "[1,4]", "[1,\"ab\",[[1,2]],{\"kydata\":\"NaN\"}]"),
             "cell 1x4 {double 1x1 [1], char 1x2 'ab', double 1x2 [1 2], double 1x1 [NaN]}"},
    ReadCase{"CellOfCells",
             form("\"cell\"", "[2,1]", "[" + form("\"cell\"", "[0,0]", "[]") + ",{\"a\":[]}]"),
             "cell 2x1 {cell 0x0 {}, struct 1x1 (a) {a=double 0x0 []}}"},
    ReadCase{"CellShort", form("\"cell\"", "[1,3]", "[1,2]"),
             "error: Data size does not match kysize specified"},
    ReadCase{"CellLong", form("\"cell\"", "[1,1]", "[1,2]"),
             "error: Data size does not match kysize specified"},
    ReadCase{"CellElementFailsBeforeCount", form("\"cell\"", "[1,3]", "[1,null]"),
             "error: Unsupported JSON Type: null"},
    ReadCase{"CellElementFailsAfterOthers", form("\"cell\"", "[1,3]", "[1,[2],[[3],4]]"),
             "error: Array does not have consistent depths"},
    ReadCase{"CellHugeSizeSmallData", form("\"cell\"", "[100000,100000]", "[]"),
             "error: Data size does not match kysize specified"},
    ReadCase{"Struct", form("\"struct\"", "[1,2]", "{\"b\":[1,2],\"a\":[3,4]}"),
             "struct 1x2 (a,b) {a=double 1x1 [3], b=double 1x1 [1]; a=double 1x1 [4], b=double 1x1 [2]}"},
    ReadCase{"StructFieldsFilledInTurn", form("\"struct\"", "[1,2]", "{\"a\":[1,2,3],\"b\":[4]}"),
             "struct 1x2 (a,b) {a=double 1x1 [1], b=double 1x1 [3]; a=double 1x1 [2], b=double 1x1 [4]}"},
    ReadCase{"StructEmptyWithField", form("\"struct\"", "[0,0]", "{\"a\":[]}"), "struct 0x0 (a) {}"},
    ReadCase{"StructEmptyWithValue", form("\"struct\"", "[0,0]", "{\"a\":[1]}"),
             "error: Data size does not match kysize specified"},
    ReadCase{"StructNoFields", form("\"struct\"", "[1,2]", "{}"), "struct 1x2 () {; }"},
    ReadCase{"StructShort", form("\"struct\"", "[1,2]", "{\"a\":[1],\"b\":[2]}"),
             "error: Data size does not match kysize specified"},
    ReadCase{"StructLong", form("\"struct\"", "[1,1]", "{\"a\":[1],\"b\":[2,3]}"),
             "error: Data size does not match kysize specified"},
    ReadCase{"StructMemberNotArray", form("\"struct\"", "[1,1]", "{\"a\":[1],\"b\":5}"),
             "error: invalid conversion: double to array"},
    ReadCase{"StructMemberNotArrayAfterAllValues",
             form("\"struct\"", "[1,1]", "{\"a\":[1,2],\"b\":5}"),
             "error: invalid conversion: double to array"},
    ReadCase{"StructValueFails", form("\"struct\"", "[1,1]", "{\"a\":[null]}"),
             "error: Unsupported JSON Type: null"},
    ReadCase{"StructKydataArray", form("\"struct\"", "[1,1]", "[]"),
             "error: kydata of struct type must be a object"},
    ReadCase{"ObjectWithClass", form("\"object\"", "[1,1]", "[]", "\"kyclass\":\"C\""),
             "error: Unsupported type: Homogenous Object arrays"},
    ReadCase{"ObjectWithoutClass", form("\"object\"", "[1,1]", "[]"),
             "error: Unsupported type: Heterogenous Object arrays"},
    ReadCase{"ObjectClassNotString", form("\"object\"", "[1,1]", "[]", "\"kyclass\":5"),
             "error: invalid conversion: double to string"},
    ReadCase{"ObjectKydataNotArray", form("\"object\"", "[1,1]", "{}"),
             "error: kydata of object type must be a array"},
    ReadCase{"EnumWithoutClass", form("\"enum\"", "[1,1]", "[]"),
             "error: Missing kyclass from the enum array."},
    ReadCase{"EnumWithClass", form("\"enum\"", "[1,1]", "[]", "\"kyclass\":\"E\""),
             "error: Unsupported type: Enum arrays"},
    ReadCase{"String", form("\"string\"", "[1,1]", "[\"a\"]"),
             "error: Unsupported type: string arrays"},
    ReadCase{"StringKydataNotArray", form("\"string\"", "[1,1]", "\"a\""),
             "error: kydata of string type must be a array"}),
    [](const auto& info) { return info.param.name; });

// Where a failure is inside the input, as the calling thread's FailurePath
// records it, and the note on what was expected there.
struct WhereCase {
  std::string name;
  std::string json;
  // Empty means the top-level value itself. A member is written as .name, or as ["x y"] when its
  // name is not a plain one, and array elements count from 0.
  std::string path;
  std::string note;  // a part of the note; "" = no note
};
void PrintTo(const WhereCase& c, std::ostream* os) { *os << c.name; }
class WhereTest : public ::testing::TestWithParam<WhereCase> {};

TEST_P(WhereTest, RecordsThePathToTheFailure) {
  const json::Value value = parse(GetParam().json);
  // The conversion reports its steps through static calls, so this object must exist before the
  // visitor runs. It is declared after the parse so that only the conversion happens while it is
  // in place.
  orv::util::text::FailurePath where;
  // Only the throw is required here, as the texts are ReadTest's concern. The exception is gone
  // when the path is read below, so the steps must outlive it.
  EXPECT_THROW(Visitor()(value), std::exception);
  EXPECT_EQ(where.path(), GetParam().path);
  // The empty case needs its own branch: searching any note for an empty string succeeds at
  // position 0, so an unexpected note would go unnoticed.
  if (GetParam().note.empty()) {
    EXPECT_EQ(where.note(), "");
  } else {
    EXPECT_NE(where.note().find(GetParam().note), std::string::npos) << where.note();
  }
}
// Steps are recorded from the innermost level outwards and read back from the outside in.
// SmallFormDepthBeforeALeafFailure has one level, so the fill runs first and fails at [0]; the
// consistency walk then finds the array at [1], and the steps of the first failure are erased. In
// DeepInside several visitors add to one path: f[0] picks the struct's value [[1,2,"x"]], and the
// small form adds [0][2] for its leaf.
INSTANTIATE_TEST_SUITE_P(Cases, WhereTest, ::testing::Values(
    WhereCase{"TopLevel", "null", "", ""},
    WhereCase{"NumericElement", R"({"kytype":"int8","kysize":[1,3],"kydata":[1,2,300]})", ".kydata[2]", ""},
    WhereCase{"ImaginaryPartFirst",
              R"({"kytype":"int16","kysize":[1,1],"kycomplex":true,"kydata":[1.5,2.5]})", ".kydata[1]", ""},
    WhereCase{"DataCount", R"({"kytype":"logical","kysize":[2,2],"kydata":[true]})", ".kydata",
              "kysize asks for 4 values; kydata holds 1"},
    WhereCase{"ComplexCount", R"({"kytype":"double","kysize":[1,2],"kycomplex":true,"kydata":[1,2,3,4,5,6]})",
              ".kydata", "asks for 2 elements, two values each"},
    WhereCase{"KycomplexNotABoolean", R"({"kytype":"double","kysize":[1,1],"kycomplex":7,"kydata":[1]})",
              ".kycomplex", ""},
    WhereCase{"UnknownKytype", R"({"kytype":"float","kysize":[1,1],"kydata":[1]})", ".kytype",
              "kytype is one of"},
    WhereCase{"KysizeEntry", R"({"kytype":"double","kysize":[1,-2],"kydata":[]})", ".kysize[1]",
              "whole number"},
    WhereCase{"KysizeTooShort", R"({"kytype":"double","kysize":[3],"kydata":[1,2,3]})", ".kysize",
              "at least two entries"},
    WhereCase{"CellElement", R"({"kytype":"cell","kysize":[1,2],"kydata":[1,null]})", ".kydata[1]", ""},
    WhereCase{"CellCount", R"({"kytype":"cell","kysize":[1,2],"kydata":[1]})", ".kydata",
              "kysize asks for 2 cells; kydata holds 1"},
    WhereCase{"StructFieldElement",
              R"({"kytype":"struct","kysize":[1,2],"kydata":{"a":[1,2],"b":[3,null]}})", ".kydata.b[1]", ""},
    WhereCase{"StructFieldCount", R"({"kytype":"struct","kysize":[1,2],"kydata":{"a":[1,2],"b":[3]}})",
              ".kydata.b", "kysize asks for 2 elements; kydata holds 1"},
    WhereCase{"StructFieldNotPlain", R"({"kytype":"struct","kysize":[1,1],"kydata":{"x y":[null]}})",
              ".kydata[\"x y\"][0]", ""},
    WhereCase{"CharTooLong", R"({"kytype":"char","kysize":[1,2],"kydata":["abc"]})", ".kydata[0]",
              "kysize holds 2 characters; the text has 3"},
    WhereCase{"PlainObjectMember", R"({"a":{"b":[[1],[true]]}})", ".a.b[1][0]", "small form"},
    WhereCase{"SpecialFloatObject", R"({"kydata":5})", "", "special float"},
    WhereCase{"SmallFormLeaf", "[[1,2],[3,{}]]", "[1][1]", "small form"},
    WhereCase{"SmallFormFirstLeaf", R"([["a"]])", "[0][0]", "small form"},
    WhereCase{"SmallFormSizes", "[[1,2],[3]]", "[1]", "expected 2 elements"},
    WhereCase{"SmallFormDepthBeforeALeafFailure", R"([{"x":1},[2]])", "[1]", "expected a number or a boolean"},
    WhereCase{"DeepInside",
              R"({"kytype":"cell","kysize":[1,1],"kydata":[{"kytype":"struct","kysize":[1,1],)"
              R"("kydata":{"f":[[[1,2,"x"]]]}}]})",
              ".kydata[0].kydata.f[0][0][2]", "small form"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonToVeltraTest, AlternativesTheParserNeverMakesAreRefused) {
  // A default-constructed value holds the undefined alternative, which is distinct from the null
  // that the text "null" gives.
  EXPECT_EQ(convert(json::Value()), "error: Unsupported JSON Type: undefined");
  EXPECT_EQ(convert(json::Value(1.5f)), "error: Unsupported JSON Type: float");
  // The double comes first so that the array is taken as numeric and the float fails as an
  // element. With the float in front, the small form would be refused for its first leaf, with a
  // different text.
  json::Array leaves;
  leaves.emplace_back(1.0);
  leaves.emplace_back(2.0f);
  EXPECT_EQ(convert(json::Value(std::move(leaves))), "error: invalid conversion: float to double");
}

// Descriptions print every NaN alike, so the sign and payload have to be checked on the stored
// bits.
TEST(JsonToVeltraTest, NaNIsReadAsTheDefaultQuietNaN) {
  matrix::array_ptr d(Visitor()(parse(form("\"double\"", "[1,2]", "[\"NaN\",{\"kydata\":\"NaN\"}]"))));
  for (int i = 0; i < 2; ++i) {
    // A NaN compares unequal even to itself, hence the comparison as integers. Element 0 comes
    // from the string and element 1 from the special float object; both notations must give the
    // same pattern: sign bit set, exponent all ones, highest fraction bit set.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(static_cast<double*>(hyGetData(d.get()))[i]),
              0xFFF8000000000000u);
  }
  matrix::array_ptr s(Visitor()(parse(form("\"single\"", "[1,1]", "[\"NaN\"]"))));
  // The single-precision value must have the same layout in 32 bits.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*static_cast<float*>(hyGetData(s.get()))), 0xFFC00000u);
}

// The texts of these failures are covered by the tables; callers may also catch them by type,
// which convert() would hide. The second call also shows that a visitor can be used again after it
// has thrown.
TEST(JsonToVeltraTest, RangeFailuresAreBoostNumericExceptions) {
  Visitor visitor;
  EXPECT_THROW(visitor(parse(form("\"int8\"", "[1,1]", "[128]"))), boost::numeric::positive_overflow);
  EXPECT_THROW(visitor(parse(form("\"uint8\"", "[1,1]", "[-1]"))), boost::numeric::negative_overflow);
}

// Plain objects nested `levels` deep, around a number.
json::Value nested_objects(std::size_t levels) {
  // Built from the inside out: every round wraps the previous value in a new object, so 2 levels
  // give {"a":{"a":1}} and 0 levels the bare number. Moving the value in keeps each round from
  // copying the whole nest built so far.
  json::Value value(1.0);
  for (std::size_t i = 0; i < levels; ++i) {
    json::Object object;
    object.emplace("a", std::move(value));
    value = json::Value(std::move(object));
  }
  return value;
}

TEST(JsonToVeltraTest, NestingIsLimitedWhereTheParserLimitsIt) {
  // The deepest text the parser takes converts; one level more, which only
  // code can build, is refused.
  const std::string deepest = std::string(jsontext::max_nesting_depth, '[') + "1" +
                              std::string(jsontext::max_nesting_depth, ']');
  // Every bracket adds a dimension of 1 to one and the same array. Only the first 11 characters
  // are compared, because the full list of dimensions is as long as the nesting.
  EXPECT_EQ(convert(parse(deepest)).substr(0, 11), "double 1x1x");
  std::string objects;
  // Unlike brackets, every brace makes a struct of its own inside the previous one, so this text
  // reaches the limit that counts cells and structs.
  for (int i = 0; i < jsontext::max_nesting_depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(jsontext::max_nesting_depth, '}');
  EXPECT_EQ(convert(parse(objects)).substr(0, 21), "struct 1x1 (a) {a=str");
  // The parser would refuse such a text, so the value is built in code. The expected message
  // spells the limit out as a number, so changing the constant means changing this line too.
  EXPECT_EQ(convert(nested_objects(max_array_nesting_depth + 1)),
            "error: JSON value nested too deeply: more than 512 levels of cells and structs");
}

// Every creation failing in turn, from the first to the last, gives
// std::bad_alloc and leaves nothing behind (the sanitizer build checks for
// leaks); with enough creations the conversion succeeds.
TEST(JsonToVeltraTest, EveryCreationFailureGivesBadAlloc) {
  // Mixes the kinds of array a conversion creates, nested so that a failure can strike while outer
  // arrays are partly filled. The creations are the cell, its five elements, the two field values
  // x and y, the four values of p and r, and the 2 held by q: 1 + 5 + 2 + 4 + 1 = 13.
  const json::Value value = parse(form(
      "\"cell\"", "[1,5]",
      "[1, \"ab\", [[1,2],[3,4]], {\"x\": [true], \"y\": " +
          form("\"struct\"", "[1,2]", "{\"p\":[1,{\"q\":2}],\"r\":[\"s\",[]]}") + "}, " +
          form("\"int8\"", "[1,1]", "[1,2]", "\"kycomplex\":true") + "]"));
  Visitor visitor;
  std::size_t successes = 0;
  // The counter doubles as the number of creations allowed before the failure. Rounds 0 to 12 each
  // stop at a later array; round 13 lets all of them through and leaves by the break, which skips
  // the increment.
  for (;; ++successes) {
    // Declared inside the loop body, so the failure set up for one round is gone before the next
    // one starts.
    hyarray::testing::ScopedCreationFailure failure(successes);
    try {
      matrix::array_ptr array(visitor(value));
      break;
    } catch (const std::bad_alloc&) {
    }
    // Ends the test if the conversion keeps failing however many creations are allowed; the loop
    // has no other bound.
    ASSERT_LT(successes, 100u);
  }
  // An exact count also catches a conversion that makes temporary arrays, which would raise it
  // above the number of arrays in the result.
  EXPECT_EQ(successes, 13u);  // one creation per array of the result
}

// ---------------------------------------------------------------- input budget

using orv::util::memory::InputBudget;

// An input with a lower bound on its charge. The table writes the bytes as sums, one term per kind
// of storage, so that a failing bound can be followed back to slots, names or element data.
struct BudgetCase {
  std::string name;
  std::string json;
  // What the result needs at least beside the arrays' overheads: element
  // data, slots and field names.
  std::size_t data_bytes;
  std::size_t arrays;  // how many arrays the result is made of
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetTest : public ::testing::TestWithParam<BudgetCase> {};

// Each class charges at least its data before it is created; a budget of
// exactly the charge converts, one byte less refuses with the budget's text
// and a note that names it.
TEST_P(BudgetTest, ChargesTheArraysAndRefusesOneByteLess) {
  const json::Value value = parse(GetParam().json);
  // Measured in the first block instead of being written in the table, so the test holds whatever
  // overhead an array is charged. The braces end each budget before the next one is set up.
  std::size_t needed = 0;
  {
    InputBudget unlimited(SIZE_MAX);
    // The streamed convert() runs only when the assertion fails. In a passing run the value is
    // converted once, so the total read below is the charge of one conversion.
    ASSERT_EQ(convert(value).rfind("error", 0), std::string::npos) << convert(value);
    needed = unlimited.charged();
  }
  EXPECT_GE(needed, GetParam().data_bytes + GetParam().arrays * InputBudget::array_overhead);
  {
    // Equality has to be enough: a charge that uses the budget up to its last byte is granted.
    InputBudget exact(needed);
    EXPECT_EQ(convert(value).rfind("error", 0), std::string::npos);
  }
  // The second argument is the name by which the refusal note refers to this limit; the pattern
  // below expects it in parentheses.
  InputBudget short_by_one(needed - 1, "the test's rule");
  orv::util::text::FailurePath where;
  EXPECT_EQ(convert(value), std::string("error: ") + InputBudget::refusal_text);
  // MatchesRegex has to match the entire note, not a part of it. The amounts are left as digit
  // patterns because they differ from case to case.
  EXPECT_THAT(where.note(), ::testing::MatchesRegex(".* array of .* needs [0-9]+ bytes; the request's input "
                                                    "budget is [0-9]+ bytes \\(the test's rule\\), of which [0-9]+ are left"));
}

// Slots take 8 bytes, characters 2 and logicals 1, and field names count their terminator. Struct
// is 1x2 with two fields: 4 slots are 32, the names "a" and "bb" 2 + 3, and four doubles 32, which
// makes 69 bytes over 5 arrays. Uint64ThreeDimensions adds 8 bytes for each of its dimensions,
// which the two-dimensional cases do not. CharPaddedWithZeros is counted by its declared size, 100
// x 100 x 2 bytes, although the text has only two characters.
INSTANTIATE_TEST_SUITE_P(Classes, BudgetTest, ::testing::Values(
    BudgetCase{"DoubleScalar", "5", 8, 1},
    BudgetCase{"LogicalScalar", "true", 1, 1},
    BudgetCase{"SpecialFloat", "{\"kydata\":\"NaN\"}", 8, 1},
    BudgetCase{"SmallFormMatrix", "[[1,2,3],[4,5,6]]", 48, 1},
    BudgetCase{"SmallFormLogical", "[true,false,true]", 3, 1},
    BudgetCase{"Double", form("\"double\"", "[2,2]", "[1,2,3,4]"), 32, 1},
    BudgetCase{"ComplexSingle", form("\"single\"", "[1,2]", "[1,2,3,4]", "\"kycomplex\":true"), 16, 1},
    BudgetCase{"Int16", form("\"int16\"", "[1,3]", "[1,2,3]"), 6, 1},
    BudgetCase{"Uint64ThreeDimensions", form("\"uint64\"", "[1,1,2]", "[1,2]"), 16 + 3 * 8, 1},
    BudgetCase{"Logical", form("\"logical\"", "[1,4]", "[true,false,true,false]"), 4, 1},
    BudgetCase{"String", "\"abc\"", 6, 1},
    BudgetCase{"CharPaddedWithZeros", form("\"char\"", "[100,100]", "[\"ab\"]"), 20000, 1},
    BudgetCase{"Cell", form("\"cell\"", "[1,3]", "[1,\"x\",true]"), 3 * 8 + 8 + 2 + 1, 4},
    BudgetCase{"Struct", form("\"struct\"", "[1,2]", "{\"a\":[1,2],\"bb\":[3,4]}"), 4 * 8 + 2 + 3 + 4 * 8, 5},
    BudgetCase{"PlainObject", "{\"a\":1,\"b\":{\"c\":true}}", 2 * 8 + 4 + 8 + 2 + 8 + 1, 4}),
    [](const auto& info) { return info.param.name; });

// A short text padded to an array of terabytes is refused by the budget,
// not by the host array library running out of memory: nothing of that
// size is asked for.
TEST(JsonToVeltraTest, PaddingPastTheBudgetIsRefusedBeforeAllocating) {
  const json::Value padded = parse(form("\"char\"", "[1000000000000,2]", "[\"abcd\"]"));
  // One gibibyte, far below what the padded array needs; the shift is done in std::size_t rather
  // than int.
  InputBudget budget(std::size_t{1} << 30);
  orv::util::text::FailurePath where;
  EXPECT_EQ(convert(padded), std::string("error: ") + InputBudget::refusal_text);
  // The data alone is 1000000000000 x 2 characters of 2 bytes, or 4000000000000; the other 128
  // bytes are charged on top of it.
  EXPECT_THAT(where.note(), ::testing::StartsWith("a char array of 1000000000000x2 needs 4000000000128 bytes"));
  // A refused request must leave nothing charged. The scalar converted next, under the same
  // budget, shows that the budget still grants what fits.
  EXPECT_EQ(budget.charged(), 0u);
  EXPECT_EQ(convert(5.0), "double 1x1 [5]");
}

// Looks at the array object itself after the owner has taken it over, since these two properties
// do not appear in the descriptions that the other tests compare.
TEST(JsonToVeltraTest, TopLevelResultIsAdopted) {
  matrix::array_ptr array(Visitor()(parse("[[1,2]]")));
  EXPECT_FALSE(array->has_opaque_dimensions());
  EXPECT_EQ(hyGetArrayScope(array.get()), 0);
}

}  // namespace
}  // namespace veltra_json
