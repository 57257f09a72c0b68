/*
 * Checks the JSON Value type: its layout, the fixed order of its alternatives, strict access,
 * lookup, visiting, equality, copy, move and assignment. Accessors must return references into the
 * held value or throw with a message naming both types, without converting between them. The copy,
 * move and assignment tests share sample(), a small tree that mixes scalars, strings and nested
 * containers. The last test uses nested_arrays to build a million levels and then copies, compares
 * and destroys them.
 */
#include "json/Value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace {

using json::Array;
using json::Null;
using json::Object;
using json::Undefined;
using json::Value;

TEST(ValueLayout, IsSixteenBytes) {
  EXPECT_EQ(sizeof(Value), 16u);
  // std::vector moves its elements when it grows only if the move constructor cannot throw;
  // otherwise it would copy them, and copying a Value copies the whole tree below it.
  static_assert(std::is_nothrow_move_constructible_v<Value>);
  static_assert(std::is_nothrow_move_assignable_v<Value>);
  static_assert(std::is_nothrow_swappable_v<Value>);
}

// The implementation switches on literal index numbers, such as 4 for string and 5 for array, so a
// change in this order would make it read the wrong payload member.
TEST(ValueAlternatives, IndexAndTypeNameFollowTheFixedOrder) {
  const Value values[] = {Value(), Value(Null{}), Value(true), Value(1.5), Value("s"),
                          Value(Array{}), Value(Object{}), Value(1.5f)};
  const char* names[] = {"undefined", "null", "bool", "double", "string", "array", "object", "float"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(values[i].index(), i);
    EXPECT_STREQ(values[i].type_name(), names[i]);
  }
  EXPECT_TRUE(values[0].is<Undefined>());
  EXPECT_TRUE(values[1].is<Null>());
  EXPECT_TRUE(values[3].is<double>());
  EXPECT_FALSE(values[3].is<float>());
  EXPECT_TRUE(values[7].is<float>());
  EXPECT_STREQ(json::traits<Object>::name, "object");
  // Index 8 is the first one past the last alternative.
  EXPECT_STREQ(json::type_name(8), "unknown");
}

TEST(ValueAlternatives, IntegersBecomeDoubles) {
  EXPECT_TRUE(Value(5).is<double>());
  EXPECT_EQ(Value(std::int64_t{-3}).as_double(), -3.0);
  EXPECT_TRUE(Value(std::size_t{7}).is<double>());
}

struct ConversionCase {
  std::string name;
  Value value;
  std::size_t wanted;  // index of the alternative asked for
  std::string message;
};

// Lets GoogleTest show the case name in place of the raw bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class StrictAccessTest : public testing::TestWithParam<ConversionCase> {};

// The switch turns the wanted index into the matching accessor call. An index without a case, such
// as 0 or 1, would call nothing and end at FAIL.
TEST_P(StrictAccessTest, ThrowsInvalidConversion) {
  const ConversionCase& c = GetParam();
  const Value& v = c.value;
  try {
    switch (c.wanted) {
      case 2: (void)v.as_bool(); break;
      case 3: (void)v.as_double(); break;
      case 4: (void)v.as_string(); break;
      case 5: (void)v.as_array(); break;
      case 6: (void)v.as_object(); break;
      case 7: (void)v.as_float(); break;
    }
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // One side is a std::string, so this compares the characters, not the pointers.
    EXPECT_EQ(e.what(), c.message);
  }
}

// Even float and double do not stand in for each other: asking a float for a double throws,
// although the conversion would lose nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictAccessTest,
    testing::Values(
        ConversionCase{"FloatIsNotDouble", Value(1.0f), 3, "invalid conversion: float to double"},
        ConversionCase{"DoubleIsNotFloat", Value(1.0), 7, "invalid conversion: double to float"},
        ConversionCase{"UndefinedToObject", Value(), 6, "invalid conversion: undefined to object"},
        ConversionCase{"NullToString", Value(Null{}), 4, "invalid conversion: null to string"},
        ConversionCase{"StringToDouble", Value("1"), 3, "invalid conversion: string to double"},
        ConversionCase{"ObjectToArray", Value(Object{}), 5, "invalid conversion: object to array"},
        ConversionCase{"ArrayToBool", Value(Array{}), 2, "invalid conversion: array to bool"},
        ConversionCase{"BoolToDouble", Value(false), 3, "invalid conversion: bool to double"}),
    [](const auto& info) { return info.param.name; });

TEST(ValueAccess, ReferencesReachTheHeldValue) {
  Value v(Array{Value(1.0), Value("x")});
  v.as_array().push_back(Value(true));
  // The accessors return references, so these assignments change the elements inside v and not
  // copies of them.
  v.as_array()[0].as_double() = 2.0;
  v.as_array()[1].as_string() += "y";
  EXPECT_EQ(v, Value(Array{Value(2.0), Value("xy"), Value(true)}));
  EXPECT_EQ(v.get_if<Object>(), nullptr);
  ASSERT_NE(v.get_if<Array>(), nullptr);
  EXPECT_EQ(v.get_if<Array>()->size(), 3u);
  EXPECT_EQ(&v.get<Array>(), &v.as_array());
}

// A missing key must give null and leave the size at 1, unlike operator[] of a map, which would
// add the key.
TEST(ValueAccess, FindNeverInserts) {
  Value v(Object{{"a", Value(1.0)}});
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->as_double(), 1.0);
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_EQ(v.as_object().size(), 1u);
  const Value& cv = v;
  // The const overload must return the address of the same member, not of a copy.
  EXPECT_EQ(cv.find(std::string("a")), v.find("a"));
  // A value that is not an object is an error and not a missing key: find goes through
  // get<Object>, which throws.
  try {
    (void)Value(Array{}).find("a");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid conversion: array to object");
  }
}

TEST(ValueVisit, CallsTheOverloadOfTheHeldAlternative) {
  // Each overload marks its result with its own letter, so an alternative converted on the way,
  // such as a float passed as a double, would show up as d3 in place of s3.
  struct Names {
    std::string operator()(Undefined) const { return "u"; }
    std::string operator()(Null) const { return "n"; }
    std::string operator()(bool b) const { return b ? "t" : "f"; }
    std::string operator()(double d) const { return "d" + std::to_string(int(d)); }
    std::string operator()(float f) const { return "s" + std::to_string(int(f)); }
    std::string operator()(const std::string& s) const { return "'" + s; }
    std::string operator()(const Array& a) const { return "a" + std::to_string(a.size()); }
    std::string operator()(const Object& o) const { return "o" + std::to_string(o.size()); }
  };
  const Value values[] = {Value(), Value(Null{}), Value(true), Value(2.0), Value("x"),
                          Value(Array{Value(), Value()}), Value(Object{}), Value(3.0f)};
  std::string seen;
  for (const Value& v : values) seen += json::visit(Names{}, v) + " ";
  EXPECT_EQ(seen, "u n t d2 'x a2 o0 s3 ");

  Value mutable_value("a");
  json::visit([](auto& held) {
    // The lambda is compiled for every alternative, and += "b" is valid only for the string, so
    // the branch must be discarded at compile time for the others.
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::string>) held += "b";
  }, mutable_value);
  EXPECT_EQ(mutable_value.as_string(), "ab");
}

// Keys compare as unsigned bytes: "B" (0x42) comes before "a" (0x61), and the key starting with
// 0xC3 comes last. Compared as signed chars, 0xC3 would be negative and sort before the letters.
TEST(ValueObject, MembersAreOrderedByKeyBytes) {
  Object o;
  for (const char* k : {"b", "\xC3\xA9", "a", "B", "ab", ""}) o.emplace(k, Value(Null{}));
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(ValueEquality, ComparesAlternativeAndContents) {
  EXPECT_NE(Value(1.0), Value(1.0f));
  EXPECT_NE(Value(), Value(Null{}));
  // Numbers compare by value and not by bits, so the two zeros are equal and, below, NaN differs
  // even from itself.
  EXPECT_EQ(Value(0.0), Value(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(Value(nan), Value(nan));
  EXPECT_NE(Value(Object{{"a", Value(1.0)}}), Value(Object{{"b", Value(1.0)}}));
  EXPECT_NE(Value(Object{{"a", Value(1.0)}}), Value(Object{{"a", Value(2.0)}}));
  EXPECT_NE(Value(Array{Value(1.0)}), Value(Array{Value(1.0), Value(2.0)}));
  // Both levels have equal sizes, so the difference is found only by descending into the inner
  // arrays.
  EXPECT_NE(Value(Array{Value(Array{Value(1.0)})}), Value(Array{Value(Array{Value(2.0)})}));
  EXPECT_EQ(Value(Array{Value(Array{Value("x")}), Value(Object{})}),
            Value(Array{Value(Array{Value("x")}), Value(Object{})}));
}

Value sample() {
  return Value(Object{
      {"list", Value(Array{Value(1.0), Value("two"), Value(Array{Value(false)}), Value(Object{})})},
      {"nested", Value(Object{{"k", Value(Array{Value(Null{}), Value(2.5f)})}})},
      {"s", Value(std::string(100, 'x'))}});
}

TEST(ValueCopy, IsDeep) {
  const Value original = sample();
  Value copy = original;
  EXPECT_EQ(copy, original);
  // Changes a bool three containers down; had the copy shared any container on that path, the
  // original would change too.
  copy.as_object()["list"].as_array()[2].as_array()[0].as_bool() = true;
  copy.as_object()["s"].as_string() = "changed";
  EXPECT_FALSE(original.find("list")->as_array()[2].as_array()[0].as_bool());
  EXPECT_EQ(original.find("s")->as_string(), std::string(100, 'x'));
  EXPECT_NE(copy, original);
}

TEST(ValueMove, LeavesSourceUndefined) {
  Value a = sample();
  const Value expected = sample();
  Value b = std::move(a);
  // The source must give up its payload, or both values would delete the same container.
  EXPECT_TRUE(a.is<Undefined>());
  EXPECT_EQ(b, expected);
  a = std::move(b);
  EXPECT_TRUE(b.is<Undefined>());
  EXPECT_EQ(a, expected);
}

TEST(ValueAssign, FromItselfAndFromItsOwnMember) {
  Value v = sample();
  Value& alias = v;
  // Copy assignment builds a full copy before it swaps, so assigning a value to itself keeps the
  // contents.
  v = alias;
  EXPECT_EQ(v, sample());
  v = std::move(alias);
  EXPECT_EQ(v, sample());

  // The source lives inside the tree being replaced, so it must be copied before the old tree is
  // destroyed.
  v = v.as_object()["nested"];  // copy of a member replaces its owner
  EXPECT_EQ(v, sample().as_object()["nested"]);
  v = std::move(v.as_object()["k"]);  // and a move
  EXPECT_EQ(v, Value(Array{Value(Null{}), Value(2.5f)}));
}

// Builds `depth` arrays, each holding the next, the innermost holding 1.
Value nested_arrays(int depth) {
  Value v(1.0);
  for (int i = 0; i < depth; ++i) {
    Array a;
    // Moving matters here: an initializer list would copy its element, and copying the whole tree
    // at each level would make the build quadratic in depth.
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  return v;
}

// Recursion over a million levels would overflow any thread's stack.
TEST(ValueDeepNesting, CopyCompareAndDestroyDoNotRecurse) {
  constexpr int depth = 1'000'000;
  Value v = nested_arrays(depth);
  Value copy = v;
  EXPECT_EQ(copy, v);
  const Value* inner = &copy;
  for (int i = 0; i < depth; ++i) inner = &inner->as_array()[0];
  EXPECT_EQ(inner->as_double(), 1.0);
  // The cast is valid because copy itself is not const. Only the innermost number changes, so the
  // next comparison must go through all levels to find it.
  const_cast<Value*>(inner)->as_double() = 2.0;
  EXPECT_NE(copy, v);

  // Repeats the copy and comparison with an object at the root. Leaving the test destroys the deep
  // trees, which checks that destruction does not recurse either.
  Object o;
  o.emplace("k", std::move(v));
  Value in_object(std::move(o));
  Value object_copy = in_object;
  EXPECT_EQ(object_copy, in_object);
}

}  // namespace
