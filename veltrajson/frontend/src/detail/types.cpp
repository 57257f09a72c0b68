/*
 * Translates between VeltraType values, their names and the host's class ids. Both name lookups go
 * through one table whose positions stand for the numeric values of the type.
 */
#include "veltrajson/frontend/detail/types.hpp"

#include "matrix/detail/reject.hpp"

namespace veltra_json::detail {
namespace {

// Entry i names the VeltraType with value i, so inserting or reordering names changes the result
// of both lookups.
constexpr const char* type_names[] = {
    "int8",   "int16",   "int32", "int64", "uint8", "uint16", "uint32", "uint64",  "single",
    "double", "logical", "char",  "cell",  "struct", "object", "enum",  "string",
};

}  // namespace

const char* veltra_type_name(VeltraType type) noexcept {
  const auto index = static_cast<std::int32_t>(type);
  // The signed index lets this test refuse negative values too; with 17 names, 0 to 16 are valid.
  if (index < 0 || index >= static_cast<std::int32_t>(std::size(type_names))) return nullptr;
  return type_names[index];
}

VeltraType veltra_type_for_name(const std::string& name) {
  for (std::size_t i = 0; i < std::size(type_names); ++i) {
    if (name == type_names[i]) return static_cast<VeltraType>(i);
  }
  throw std::runtime_error("Unsupported kytype: \"" + name + "\"");
}

VeltraType veltra_type_for_class(hyClassID class_id) {
  switch (class_id) {
    case hyINT8_CLASS: return VeltraType::int8_type;
    case hyINT16_CLASS: return VeltraType::int16_type;
    case hyINT32_CLASS: return VeltraType::int32_type;
    case hyINT64_CLASS: return VeltraType::int64_type;
    case hyUINT8_CLASS: return VeltraType::uint8_type;
    case hyUINT16_CLASS: return VeltraType::uint16_type;
    case hyUINT32_CLASS: return VeltraType::uint32_type;
    case hyUINT64_CLASS: return VeltraType::uint64_type;
    case hySINGLE_CLASS: return VeltraType::single_type;
    case hyDOUBLE_CLASS: return VeltraType::double_type;
    case hyLOGICAL_CLASS: return VeltraType::logical_type;
    case hyCHAR_CLASS: return VeltraType::char_type;
    case hyCELL_CLASS: return VeltraType::cell_type;
    case hySTRUCT_CLASS: return VeltraType::struct_type;
    case hyFUNCTION_CLASS:
    case hyOPAQUE_CLASS:
    case hyOBJECT_CLASS:
      // No return follows this call or the one under default, so the function relies on neither
      // coming back.
      matrix::detail::rejectClassId(class_id);
    default:
      matrix::detail::rejectInvalidClassId(static_cast<int>(class_id));
  }
}

}  // namespace veltra_json::detail
