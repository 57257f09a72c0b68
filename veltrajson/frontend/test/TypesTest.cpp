/*
 * Checks that the VeltraType values, their names and the dispatch on a runtime value agree with
 * each other, and that bad input is refused in a fixed way. Values 0 to 16 go from number to name,
 * back from name to number, and through the dispatch to a visitor that reports the name of its
 * compile-time type. The other tests feed unknown names, numbers and class ids and compare the
 * exact error texts.
 */
#include "veltrajson/frontend/detail/types.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace veltra_json::detail {
namespace {

// Names each type it is called with, to check the dispatch.
struct NameVisitor {
  template <VeltraType T>
  std::string operator()(veltra_type_constant<T>) const {
    return std::string(veltra_type_traits<T>::name);
  }
};

TEST(VeltraTypeTest, EveryValueHasItsNameBothWays) {
  // The position in this list is the numeric value of the type, so the order must follow the enum.
  const char* names[] = {"int8",   "int16",   "int32", "int64", "uint8",  "uint16",
                         "uint32", "uint64",  "single", "double", "logical", "char",
                         "cell",   "struct", "object", "enum", "string"};
  NameVisitor visitor;
  for (int i = 0; i <= 16; ++i) {
    const auto type = static_cast<VeltraType>(i);
    EXPECT_STREQ(veltra_type_name(type), names[i]);
    EXPECT_EQ(veltra_type_for_name(names[i]), type);
    EXPECT_EQ(dispatch_on_VeltraType(type, visitor), names[i]);
  }
}

TEST(VeltraTypeTest, UnknownNameIsRefusedWithTheName) {
  // Matching is exact: a capital letter, an empty name and a trailing space are each refused.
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
  NameVisitor visitor;
  for (int value : {-1, 17, 1000}) {
    try {
      dispatch_on_VeltraType(static_cast<VeltraType>(value), visitor);
      ADD_FAILURE() << value;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid VeltraType");
      const char* const* file = boost::get_error_info<boost::throw_file>(e);
      const int* line = boost::get_error_info<boost::throw_line>(e);
      ASSERT_TRUE(file && line);
      EXPECT_TRUE(std::string(*file).ends_with("veltrajson/frontend/detail/types.hpp")) << *file;
      // The line of the throw in types.hpp. An edit there that moves the throw has to change this
      // number too.
      EXPECT_EQ(*line, 147);
    }
  }
  // The name lookup answers an unknown value with null, where the dispatch throws.
  EXPECT_EQ(veltra_type_name(static_cast<VeltraType>(17)), nullptr);
}

TEST(VeltraTypeTest, ClassesWithoutJsonFormAreRefusedByTheArrayLibrary) {
  EXPECT_EQ(veltra_type_for_class(hyUINT16_CLASS), VeltraType::uint16_type);
  EXPECT_EQ(veltra_type_for_class(hySTRUCT_CLASS), VeltraType::struct_type);
  for (hyClassID id : {hyFUNCTION_CLASS, hyOPAQUE_CLASS, hyOBJECT_CLASS}) {
    EXPECT_THROW(veltra_type_for_class(id), std::invalid_argument) << id;
  }
  // These numbers get an error text with the id in it, negative ids included.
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
