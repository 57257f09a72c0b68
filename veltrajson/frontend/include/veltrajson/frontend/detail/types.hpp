// The array types of the JSON forms of host arrays: their values, the type
// names written in "kytype", the host class and element type of each, the
// lookup from a name to a type, and the dispatch from a run-time type to a
// visitor operation chosen at compile time.
//
// Everything here is stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <stdexcept>

#include "hyarray/hyArray.hpp"
#include "orv/util/exception/throw_at.hpp"

namespace veltra_json::detail {

// One array type of the JSON forms. The values are fixed: clients and the
// type names below depend on them. Any other value converts to a
// VeltraType, and is refused by dispatch_on_VeltraType.
//
// What one element of each type is in JSON:
// - the integers: a number, integral and inside the type's range;
// - single and double: a number, or a special float ("NaN", "Inf", "-Inf"
//   as a string or as {"kydata": ...});
// - logical: true or false;
// - char: one string holds the whole array;
// - cell: any JSON form of a host array;
// - struct: a plain object, or an object of per-field arrays;
// - object, enum, string: no JSON form; the reader refuses them and the
//   writer never produces them.
// Complex data is allowed for the numeric types only.
enum class VeltraType : std::int32_t {
  int8_type = 0,
  int16_type = 1,
  int32_type = 2,
  int64_type = 3,
  uint8_type = 4,
  uint16_type = 5,
  uint32_type = 6,
  uint64_type = 7,
  single_type = 8,
  double_type = 9,
  logical_type = 10,
  char_type = 11,
  cell_type = 12,
  struct_type = 13,
  object_type = 14,
  enum_type = 15,
  string_type = 16,
};

// The compile-time tag of one type, handed to a visitor's operation.
template <VeltraType T>
using veltra_type_constant = std::integral_constant<VeltraType, T>;

// Facts of each type: `name` is its "kytype" text; the types with a host
// class give it as `class_id`; the numeric ones (integers, single, double)
// and logical give their element type as `element_type`.
template <VeltraType T>
struct veltra_type_traits;

#define KYZOR_VELTRA_TYPE(type, text, cls, element)                   \
  template <>                                                         \
  struct veltra_type_traits<VeltraType::type> {                       \
    static constexpr const char* name = text;                         \
    static constexpr hyClassID class_id = cls;                        \
    using element_type = element;                                     \
  }
KYZOR_VELTRA_TYPE(int8_type, "int8", hyINT8_CLASS, std::int8_t);
KYZOR_VELTRA_TYPE(int16_type, "int16", hyINT16_CLASS, std::int16_t);
KYZOR_VELTRA_TYPE(int32_type, "int32", hyINT32_CLASS, std::int32_t);
KYZOR_VELTRA_TYPE(int64_type, "int64", hyINT64_CLASS, std::int64_t);
KYZOR_VELTRA_TYPE(uint8_type, "uint8", hyUINT8_CLASS, std::uint8_t);
KYZOR_VELTRA_TYPE(uint16_type, "uint16", hyUINT16_CLASS, std::uint16_t);
KYZOR_VELTRA_TYPE(uint32_type, "uint32", hyUINT32_CLASS, std::uint32_t);
KYZOR_VELTRA_TYPE(uint64_type, "uint64", hyUINT64_CLASS, std::uint64_t);
KYZOR_VELTRA_TYPE(single_type, "single", hySINGLE_CLASS, float);
KYZOR_VELTRA_TYPE(double_type, "double", hyDOUBLE_CLASS, double);
KYZOR_VELTRA_TYPE(logical_type, "logical", hyLOGICAL_CLASS, hyLogical);
KYZOR_VELTRA_TYPE(char_type, "char", hyCHAR_CLASS, hyChar);
KYZOR_VELTRA_TYPE(cell_type, "cell", hyCELL_CLASS, void);
KYZOR_VELTRA_TYPE(struct_type, "struct", hySTRUCT_CLASS, void);
KYZOR_VELTRA_TYPE(object_type, "object", hyOBJECT_CLASS, void);
KYZOR_VELTRA_TYPE(enum_type, "enum", hyUNKNOWN_CLASS, void);
KYZOR_VELTRA_TYPE(string_type, "string", hyUNKNOWN_CLASS, void);
#undef KYZOR_VELTRA_TYPE

// True for the ten numeric types: the eight integers, single and double.
template <VeltraType T>
inline constexpr bool is_numeric_veltra_type_v =
    static_cast<std::int32_t>(T) >= 0 && static_cast<std::int32_t>(T) <= 9;

// True for the eight integer types.
template <VeltraType T>
inline constexpr bool is_integer_veltra_type_v =
    static_cast<std::int32_t>(T) >= 0 && static_cast<std::int32_t>(T) <= 7;

// The type name of `type` ("int8" ... "string"), or null for a value
// outside the table.
const char* veltra_type_name(VeltraType type) noexcept;

// The type whose name is `name`, compared exactly (case-sensitive).
// Throws: std::runtime_error "Unsupported kytype: " + the name in double
// quotes, for any other text.
VeltraType veltra_type_for_name(const std::string& name);

// The VeltraType of a host class that has a JSON form (the numeric classes,
// logical, char, cell, struct).
// Throws: std::invalid_argument through the host array library's refusals:
// rejectClassId for function handles, opaque values and class objects,
// rejectInvalidClassId for every other class id.
VeltraType veltra_type_for_class(hyClassID class_id);

// Where dispatch_on_VeltraType reports that it refused a value outside the
// table. The file is named without its extension, as in every throw
// location the library reports.
inline constexpr orv::util::ThrowLocation invalid_type_refused{"dispatch_on_VeltraType",
                                                               "veltrajson/frontend/detail/types", 147};

// Calls visitor(veltra_type_constant<type>{}) and returns its result; every
// operation of the visitor must return the same type.
// Throws: what the visitor throws; std::runtime_error "invalid VeltraType"
// with the throw location invalid_type_refused, for a value outside the
// table.
template <class Visitor>
decltype(auto) dispatch_on_VeltraType(VeltraType type, Visitor& visitor) {
  switch (type) {
    case VeltraType::int8_type: return visitor(veltra_type_constant<VeltraType::int8_type>{});
    case VeltraType::int16_type: return visitor(veltra_type_constant<VeltraType::int16_type>{});
    case VeltraType::int32_type: return visitor(veltra_type_constant<VeltraType::int32_type>{});
    case VeltraType::int64_type: return visitor(veltra_type_constant<VeltraType::int64_type>{});
    case VeltraType::uint8_type: return visitor(veltra_type_constant<VeltraType::uint8_type>{});
    case VeltraType::uint16_type: return visitor(veltra_type_constant<VeltraType::uint16_type>{});
    case VeltraType::uint32_type: return visitor(veltra_type_constant<VeltraType::uint32_type>{});
    case VeltraType::uint64_type: return visitor(veltra_type_constant<VeltraType::uint64_type>{});
    case VeltraType::single_type: return visitor(veltra_type_constant<VeltraType::single_type>{});
    case VeltraType::double_type: return visitor(veltra_type_constant<VeltraType::double_type>{});
    case VeltraType::logical_type: return visitor(veltra_type_constant<VeltraType::logical_type>{});
    case VeltraType::char_type: return visitor(veltra_type_constant<VeltraType::char_type>{});
    case VeltraType::cell_type: return visitor(veltra_type_constant<VeltraType::cell_type>{});
    case VeltraType::struct_type: return visitor(veltra_type_constant<VeltraType::struct_type>{});
    case VeltraType::object_type: return visitor(veltra_type_constant<VeltraType::object_type>{});
    case VeltraType::enum_type: return visitor(veltra_type_constant<VeltraType::enum_type>{});
    case VeltraType::string_type: return visitor(veltra_type_constant<VeltraType::string_type>{});
  }
  // A value outside the table: a caller cast an unchecked integer.
  orv::util::throw_at(std::runtime_error("invalid VeltraType"), invalid_type_refused);
}

}  // namespace veltra_json::detail
