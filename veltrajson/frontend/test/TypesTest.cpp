/*
 * Checks the table that ties each array type's number to its "kytype" text and host class, and the
 * errors for input that has no entry. The table test takes a row, looks up the name by value and
 * the value by name, then goes through dispatch_on_VeltraType, which turns the runtime value into
 * a compile-time constant for FactsVisitor. The facts that come back are compared with the same
 * row, so the lookup functions and the traits cannot drift apart unnoticed. The remaining tests
 * feed in names, values and class ids outside the table.
 */
#include "veltrajson/frontend/detail/types.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace veltra_json::detail {
namespace {

// What dispatch hands the visitor for each type: its name and host class.
struct TypeFacts {
  // A std::string, so that comparing it with the row's kytype compares characters and not
  // pointers.
  std::string name;
  hyClassID class_id;
};

// Each instantiation returns the same TypeFacts, so dispatch has one result type whichever T it
// picks.
struct FactsVisitor {
  template <VeltraType T>
  TypeFacts operator()(veltra_type_constant<T>) const {
    return {veltra_type_traits<T>::name, veltra_type_traits<T>::class_id};
  }
};

// One row of the table of array types that clients rely on: the value, the
// "kytype" text and, for the types with a JSON form, the host class.
struct TypeRow {
  std::string name;  // the test's name
  // Kept as a plain int, so the row pins the number itself: reordering the enumerators makes the
  // test fail.
  int value;
  const char* kytype;
  std::optional<hyClassID> host_class;  // none: no JSON form
};
void PrintTo(const TypeRow& row, std::ostream* os) { *os << row.name; }

class VeltraTypeTableTest : public testing::TestWithParam<TypeRow> {};

TEST_P(VeltraTypeTableTest, ValueNameAndClassAgree) {
  const TypeRow& row = GetParam();
  const auto type = static_cast<VeltraType>(row.value);
  EXPECT_STREQ(veltra_type_name(type), row.kytype);
  EXPECT_EQ(veltra_type_for_name(row.kytype), type);
  FactsVisitor visitor;
  const TypeFacts facts = dispatch_on_VeltraType(type, visitor);
  EXPECT_EQ(facts.name, row.kytype);
  // For object, enum and string the traits' class_id is left unchecked and no lookup by class is
  // made.
  if (row.host_class) {
    EXPECT_EQ(facts.class_id, *row.host_class);
    EXPECT_EQ(veltra_type_for_class(*row.host_class), type);
  }
}

// The rows run from 0 to 16 without a gap, which makes -1 and 17 the nearest values outside the
// table.
INSTANTIATE_TEST_SUITE_P(
    Types, VeltraTypeTableTest,
    testing::Values(TypeRow{"Int8", 0, "int8", hyINT8_CLASS}, TypeRow{"Int16", 1, "int16", hyINT16_CLASS},
                    TypeRow{"Int32", 2, "int32", hyINT32_CLASS}, TypeRow{"Int64", 3, "int64", hyINT64_CLASS},
                    TypeRow{"Uint8", 4, "uint8", hyUINT8_CLASS}, TypeRow{"Uint16", 5, "uint16", hyUINT16_CLASS},
                    TypeRow{"Uint32", 6, "uint32", hyUINT32_CLASS}, TypeRow{"Uint64", 7, "uint64", hyUINT64_CLASS},
                    TypeRow{"Single", 8, "single", hySINGLE_CLASS}, TypeRow{"Double", 9, "double", hyDOUBLE_CLASS},
                    TypeRow{"Logical", 10, "logical", hyLOGICAL_CLASS}, TypeRow{"Char", 11, "char", hyCHAR_CLASS},
                    TypeRow{"Cell", 12, "cell", hyCELL_CLASS}, TypeRow{"Struct", 13, "struct", hySTRUCT_CLASS},
                    TypeRow{"Object", 14, "object", std::nullopt}, TypeRow{"Enum", 15, "enum", std::nullopt},
                    TypeRow{"String", 16, "string", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(VeltraTypeTest, UnknownNameIsRefusedWithTheName) {
  // Matching is exact: a capital letter, an empty name and a trailing space are all refused, and
  // the message quotes the name unchanged, as in "double " with its space.
  for (const std::string name : {"Double", "", "int128", "double "}) {
    try {
      veltra_type_for_name(name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported kytype: \"" + name + "\"");
    }
  }
}

TEST(VeltraTypeTest, ValueOutsideTheTableThrowsWithItsLocation) {
  FactsVisitor visitor;
  for (int value : {-1, 17, 1000}) {
    try {
      dispatch_on_VeltraType(static_cast<VeltraType>(value), visitor);
      ADD_FAILURE() << value;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid VeltraType");
      // get_error_info gives null when the exception carries no such item, so the three pointers
      // are asserted before they are dereferenced.
      const char* const* function = boost::get_error_info<boost::throw_function>(e);
      const char* const* file = boost::get_error_info<boost::throw_file>(e);
      const int* line = boost::get_error_info<boost::throw_line>(e);
      ASSERT_TRUE(function && file && line);
      EXPECT_STREQ(*function, "dispatch_on_VeltraType");
      EXPECT_STREQ(*file, "veltrajson/frontend/detail/types");
      // Function, file and line are compared with literals, so a change to the location that
      // dispatch reports needs the same change here.
      EXPECT_EQ(*line, 147);
    }
  }
  // Looking up a name reports an unknown value by null, where dispatch throws for the same value.
  EXPECT_EQ(veltra_type_name(static_cast<VeltraType>(17)), nullptr);
}

TEST(VeltraTypeTest, ClassesWithoutJsonFormAreRefusedByTheArrayLibrary) {
  for (hyClassID id : {hyFUNCTION_CLASS, hyOPAQUE_CLASS, hyOBJECT_CLASS}) {
    EXPECT_THROW(veltra_type_for_class(id), std::invalid_argument) << id;
  }
  // For these ids the message is checked too, and it holds the number as given: -3 yields "Invalid
  // array class id: -3".
  for (int id : {0, 5, 19, -3}) {
    try {
      veltra_type_for_class(static_cast<hyClassID>(id));
      ADD_FAILURE() << id;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid array class id: " + std::to_string(id));
    }
  }
}

}  // namespace
}  // namespace veltra_json::detail
