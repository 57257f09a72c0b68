// Every class with a JSON form, written in the large form (both notations of
// the special floats), turned into text, parsed and read back, gives the
// same array.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArrayTestSupport.hpp"
#include "json/serialize.hpp"
#include "jsontext/TextParser.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/typed_array.hpp"
#include "veltrajson/frontend/hyArray_to_json.hpp"
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

namespace veltra_json {
namespace {

using testing::cell;
using testing::numeric;

// Holds a factory instead of an array, so the test body builds and owns the array it writes while
// the case itself can be freely copied by the test framework.
struct RoundTripCase {
  std::string name;
  std::function<matrix::array_ptr()> make;
  bool complex_specials = false;  // complex data holding NaN or an infinity
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in place
// of the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Equality is judged on what testing::describe gives for the two arrays. The text is streamed into
// each check, so a failure shows the JSON that did not survive.
TEST_P(RoundTripTest, LargeFormReadsBackAsTheSameArray) {
  matrix::array_ptr original = GetParam().make();
  for (NanInfFormat format : {NanInfFormat::string, NanInfFormat::object}) {
    // The large form spells out class and size, which reading back needs. The small form of a 0 by
    // 3 double, for instance, is just [] and has lost its dimensions.
    const std::string text = json::serialize(hyArray_to_json(original.get(), OutputMode::large, format));
    jsontext::ParseOutcome parsed = jsontext::parse(text);
    // ASSERT ends the body here, since the value of a failed parse is of no use to the visitor.
    ASSERT_EQ(parsed.result, json::ParseResult::success) << text;
    const json_value_to_veltra_visitor<detail::to_hyArray_visitor> visitor;
    if (GetParam().complex_specials && format == NanInfFormat::string) {
      // Complex data takes special floats as objects only, so the string
      // notation that the writer uses there does not read back.
      EXPECT_THROW(visitor(parsed.value), std::runtime_error) << text;
      // Moves on to the object notation, in which the same array has to read back.
      continue;
    }
    matrix::array_ptr back(visitor(parsed.value));
    EXPECT_EQ(testing::describe(back.get()), testing::describe(original.get())) << text;
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
// A float constant avoids a conversion from double inside the braced lists of the single cases.
constexpr float kInfF = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Classes, RoundTripTest, ::testing::Values(
    RoundTripCase{"Double", [] {
      // 5e-324 is the smallest positive double, so its text has to parse back without falling to
      // zero.
      return numeric<double>({2, 3}, {1.5, -0.0, std::numeric_limits<double>::quiet_NaN(), kInf,
                                      -kInf, 5e-324});
    }},
    RoundTripCase{"DoubleEmpty", [] { return numeric<double>({0, 0}, {}); }},
    RoundTripCase{"DoubleEmptyThreeDimensions", [] { return numeric<double>({2, 0, 4}, {}); }},
    RoundTripCase{"DoubleComplex", [] {
      // The third list holds the imaginary parts, so the elements are 1-Inf*i and NaN+2i, with a
      // special float in either part.
      return numeric<double>({1, 2}, {1, std::numeric_limits<double>::quiet_NaN()}, {-kInf, 2});
    }, true},
    RoundTripCase{"DoubleComplexFinite", [] {
      // The flag stays false: without special floats the writer has no string notation to use, so
      // complex data reads back under both settings.
      return numeric<double>({2, 1}, {1.25, -0.0}, {1e300, 3});
    }},
    RoundTripCase{"Single", [] {
      // A float widens to double exactly, so 0.1f is written as 0.10000000149011612 and narrows
      // back to the same float.
      return numeric<float>({1, 4}, {0.1f, -kInfF, std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::max()});
    }},
    RoundTripCase{"SingleComplex", [] { return numeric<float>({1, 1}, {kInfF}, {-1.25f}); }, true},
    RoundTripCase{"Int8", [] { return numeric<std::int8_t>({1, 2}, {-128, 127}); }},
    RoundTripCase{"Uint8", [] { return numeric<std::uint8_t>({1, 2}, {0, 255}); }},
    RoundTripCase{"Int16", [] { return numeric<std::int16_t>({1, 2}, {-32768, 32767}); }},
    RoundTripCase{"Uint16", [] { return numeric<std::uint16_t>({1, 1}, {65535}); }},
    RoundTripCase{"Int32", [] {
      return numeric<std::int32_t>({1, 2}, {std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max()});
    }},
    RoundTripCase{"Uint32", [] { return numeric<std::uint32_t>({1, 1}, {4294967295u}); }},
    RoundTripCase{"Int64ExtremesThatDoublesHold", [] {
      // JSON numbers pass through double, so these values are picked to be exact there:
      // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and 2^53 + 2 is even,
      // whereas 2^53 + 1 would be rounded.
      return numeric<std::int64_t>({1, 3}, {-9223372036854774784, 9223372036854774784,
                                            (std::int64_t{1} << 53) + 2});
    }},
    RoundTripCase{"Uint64ExtremesThatDoublesHold", [] {
      // 2^64 - 2048, the largest double below 2^64. The true maximum, 2^64 - 1, would round up to
      // 2^64, which is out of range for the type.
      return numeric<std::uint64_t>({1, 2}, {18446744073709549568u, 0});
    }},
    RoundTripCase{"Int32Complex", [] { return numeric<std::int32_t>({2, 1}, {1, -2}, {3, -4}); }},
    RoundTripCase{"Logical", [] { return numeric<hyLogical>({1, 3}, {true, false, true}); }},
    RoundTripCase{"LogicalEmpty", [] { return numeric<hyLogical>({0, 2}, {}); }},
    RoundTripCase{"Char", [] {
      // The last character takes two UTF-16 units, so units.size() is 5 for four characters, and
      // the array's second dimension counts units.
      const std::u16string units = u"ab\u00e9\U0001F600";
      const std::size_t dims[2] = {1, units.size()};
      matrix::array_ptr a(hyCreateCharArray(2, dims));
      std::copy(units.begin(), units.end(), static_cast<hyChar*>(hyGetData(a.get())));
      return a;
    }},
    RoundTripCase{"CharMatrix", [] {
      // The product of the dimensions, 4, has to match the number of units in the string, because
      // the copy below does no bounds check.
      const std::size_t dims[3] = {2, 1, 2};
      matrix::array_ptr a(hyCreateCharArray(3, dims));
      const std::u16string units = u"wxyz";
      std::copy(units.begin(), units.end(), static_cast<hyChar*>(hyGetData(a.get())));
      return a;
    }},
    RoundTripCase{"CharEmpty", [] { return matrix::array_ptr(hyCreateString("")); }},
    RoundTripCase{"NestedCellsAndStructs", [] {
      const char* names[] = {"a", "z"};  // fields come back in key order
      matrix::array_ptr s(hyCreateStructMatrix(1, 2, 2, names));
      // Each release() gives up the pointer's ownership as the array goes into its struct slot.
      // Two elements with two fields make four slots, and all of them are filled.
      hySetFieldByNumber(s.get(), 0, 1, numeric<std::int8_t>({1, 1}, {-1}).release());
      hySetFieldByNumber(s.get(), 0, 0, cell({0, 0}, {}).release());
      hySetFieldByNumber(s.get(), 1, 1, hyCreateString("text"));
      hySetFieldByNumber(s.get(), 1, 0,
                         cell({2, 1}, [] {
                           // Initializer lists copy their elements, which does not suit owning
                           // pointers, so the vectors are filled by push_back inside lambdas that
                           // are called on the spot.
                           std::vector<matrix::array_ptr> v;
                           v.push_back(numeric<double>({1, 1}, {kInf}));
                           v.push_back(cell({1, 1}, [] {
                             std::vector<matrix::array_ptr> w;
                             w.push_back(numeric<hyLogical>({1, 1}, {true}));
                             return w;
                           }()));
                           return v;
                         }()).release());
      std::vector<matrix::array_ptr> outer;
      outer.push_back(std::move(s));
      // With no fields there are no names to read, so the list of names may be null.
      outer.push_back(matrix::array_ptr(hyCreateStructMatrix(0, 0, 0, nullptr)));
      return cell({1, 2}, std::move(outer));
    }},
    RoundTripCase{"StructEmptyWithField", [] {
      // A 0 by 3 struct has no element to carry its field. The name has to survive through its key
      // in the text, which then holds an empty list.
      const char* names[] = {"only"};
      return matrix::array_ptr(hyCreateStructMatrix(0, 3, 1, names));
    }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltra_json
