/*
 * Turns one parsed JSON value into a host array, choosing by its type: booleans and numbers become
 * scalars, strings become character rows, arrays go to the small array visitor and objects to
 * visit_object. With a kytype key an object is a large form, with kydata but no kytype a special
 * float, and otherwise a plain struct. The large form visitor is handed this visitor and calls
 * convert for the values of cells and structs, so the two recurse through each other, and the
 * depth they pass along bounds that recursion.
 */
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "veltrajson/frontend/detail/failure_steps.hpp"
#include "veltrajson/frontend/detail/special_floats.hpp"
#include "veltrajson/frontend/detail/types.hpp"
#include "veltrajson/frontend/veltra_json_large_format_visitor.hpp"
#include "veltrajson/frontend/veltra_json_small_array_visitor.hpp"

namespace veltra_json {
namespace {

[[noreturn]] void throw_bad_kysize() {
  throw std::runtime_error("kysize must be an array of positive integers");
}

// The dimensions of "kysize": at least two entries, each a number that is
// integral, above -1 and below 2^64.
std::vector<std::size_t> read_dimensions(const json::Array& kysize) {
  std::vector<std::size_t> dims;
  dims.reserve(kysize.size());
  for (const json::Value& entry : kysize) {
    const double* d = entry.get_if<double>();
    // An entry of -0.5 fails the trunc test, while -0.0 passes and becomes 0. Infinity equals its
    // own trunc, so the upper bound is what refuses it. The bounds must hold before the cast
    // below, which is undefined for a value that std::size_t cannot represent.
    if (d == nullptr || std::isnan(*d) || std::trunc(*d) != *d || !(*d > -1.0) ||
        !(*d < 18446744073709551616.0)) {
      detail::FailurePath::note("each entry of kysize is a whole number, 0 or more");
      // Only accepted entries have been pushed, so dims.size() is the index of the failing one:
      // for [2, 1.5] it is 1.
      detail::FailurePath::step_index(dims.size());
      throw_bad_kysize();
    }
    dims.push_back(static_cast<std::size_t>(*d));
  }
  if (dims.size() < 2) {
    detail::FailurePath::note("kysize has at least two entries, such as [1,3]; this one has " +
                              std::to_string(dims.size()));
    throw_bad_kysize();
  }
  return dims;
}

// The types a large form may name, for the note of an unknown "kytype".
constexpr const char* kytype_note =
    "kytype is one of \"double\", \"single\", \"int8\", \"uint8\", \"int16\", \"uint16\", "
    "\"int32\", \"uint32\", \"int64\", \"uint64\", \"logical\", \"char\", \"cell\", \"struct\"";

}  // namespace

template <class Target>
json_value_to_veltra_visitor<Target>::json_value_to_veltra_visitor() : converter_("UTF-8") {}

template <class Target>
typename json_value_to_veltra_visitor<Target>::result_type
json_value_to_veltra_visitor<Target>::operator()(const json::Value& value) const {
  return Target::finish(convert(value, 0));
}

template <class Target>
typename json_value_to_veltra_visitor<Target>::owner_type
json_value_to_veltra_visitor<Target>::convert(const json::Value& value, std::size_t depth) const {
  switch (value.index()) {
    case json::traits<bool>::index: return Target::create_logical_scalar(value.as_bool());
    case json::traits<double>::index: return Target::create_double_scalar(value.as_double());
    case json::traits<std::string>::index: return visit_string(value.as_string());
    case json::traits<json::Array>::index:
      return veltra_json_small_array_visitor<Target>(value.as_array())();
    case json::traits<json::Object>::index: return visit_object(value.as_object(), depth);
    default:
      throw std::runtime_error(std::string("Unsupported JSON Type: ") + value.type_name());
  }
}

template <class Target>
typename json_value_to_veltra_visitor<Target>::owner_type
json_value_to_veltra_visitor<Target>::visit_string(const std::string& text) const {
  const fl::ustring units = converter_.convert(text);
  // The length counts converted code units, not the bytes of the JSON text. An empty string gives
  // a 1-by-0 array and skips the copy.
  const std::size_t dims[2] = {1, units.size()};
  owner_type array = Target::create_numeric(dims, hyCHAR_CLASS, hyREAL);
  if (!units.empty()) {
    std::memcpy(hyGetData(array.get()), units.data(), units.size() * sizeof(hyChar));
  }
  return array;
}

template <class Target>
typename json_value_to_veltra_visitor<Target>::owner_type
json_value_to_veltra_visitor<Target>::visit_object(const json::Object& object,
                                                   std::size_t depth) const {
  // Objects are the only values that nest arrays in arrays (cells, structs,
  // plain objects), so the depth is counted and limited here.
  if (depth >= max_array_nesting_depth) {
    throw std::runtime_error(
        "JSON value nested too deeply: more than 512 levels of cells and structs");
  }
  static_assert(max_array_nesting_depth == 512, "update the text above");
  const auto type = object.find("kytype");
  const auto data = object.find("kydata");
  // The presence of kytype alone selects the large form, so a plain struct cannot have a field of
  // that name; the same goes for kydata below.
  if (type != object.end()) {
    const auto size = object.find("kysize");
    if (data == object.end() || size == object.end()) {
      throw std::runtime_error(std::string("Invalid format: ") + "kysize" + ", or " + "kydata" +
                               " fields not found");
    }
    if (!size->second.is<json::Array>()) {
      detail::member_step("kysize");
      throw std::runtime_error("kysize must be an array");
    }
    // The type name is resolved before the dimensions are read, so a form with both wrong reports
    // kytype.
    const detail::VeltraType veltra_type = detail::at_member("kytype", [&] {
      const std::string& name = type->second.as_string();
      try {
        return detail::veltra_type_for_name(name);
      } catch (...) {
        detail::FailurePath::note(kytype_note);
        throw;
      }
    });
    std::vector<std::size_t> dims =
        detail::at_member("kysize", [&] { return read_dimensions(size->second.as_array()); });
    // The depth goes on unchanged, because the large form adds one itself for each value it
    // converts. Passing *this lets those values use the same rules and text converter as the top
    // level.
    return veltra_json_large_format_visitor<Target>(object, data->second, std::move(dims), *this,
                                                    depth)
        .visit(veltra_type);
  }
  if (data != object.end()) {
    try {
      return Target::create_double_scalar(
          detail::special_float_value<double>(detail::special_float_from_object(object)));
    } catch (...) {
      detail::FailurePath::note(
          "an object with kydata and no kytype is a special float such as {\"kydata\":\"NaN\"}; "
          "a large form has kytype, kysize and kydata");
      throw;
    }
  }
  // A plain object: a 1-by-1 struct, one field per member in key order.
  boost::container::small_vector<const std::string*, 8> names;
  // These are pointers to the keys inside `object`, not copies, so they hold only while `object`
  // is alive and unchanged.
  names.reserve(object.size());
  for (const auto& member : object) names.push_back(&member.first);
  const std::size_t dims[2] = {1, 1};
  owner_type array = Target::create_struct(dims, {names.data(), names.size()});
  std::size_t field = 0;
  for (const auto& member : object) {
    // `field` counts members in the same iteration order that filled `names`, which is what pairs
    // each value with its own name. Both loops must go on walking `object` alike.
    Target::set_field(array.get(), 0, field++,
                      detail::at_member(member.first, [&] { return convert(member.second, depth + 1); }));
  }
  return array;
}

// The member templates are defined in this source file, so each Target in use needs an explicit
// instantiation here; without one, its users fail to link.
template class json_value_to_veltra_visitor<detail::to_hyArray_visitor>;

}  // namespace veltra_json
