/*
 * Turns the kysize and kydata of one large form into a host array of a given type. visit sends the
 * run-time type through dispatch_on_VeltraType to operator(), which picks the builder at compile
 * time or refuses a type without a JSON form. The numeric, logical, cell and struct builders
 * compare the number of values held with the product of the dimensions; on a mismatch they run the
 * same conversions and drop the results, so that a bad element met on the way is reported ahead of
 * the count. Only a matching count leads to creating the array and filling it in kydata order.
 * Char data is a single string, converted to UTF-16 and copied in whole.
 */
#include "veltrajson/frontend/veltra_json_large_format_visitor.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "veltrajson/frontend/detail/element_converters.hpp"
#include "veltrajson/frontend/detail/failure_steps.hpp"
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

namespace veltra_json {
namespace {

using detail::FailurePath;
using detail::VeltraType;

[[noreturn]] void throw_data_size() {
  throw std::runtime_error("Data size does not match kysize specified");
}

// The data size failure of "kydata" holding `held` values where kysize asks
// for `wanted` (of `what`).
[[noreturn]] void throw_data_size(std::size_t wanted, const char* what, std::size_t held) {
  FailurePath::note("kysize asks for " + std::to_string(wanted) + " " + what + "; kydata holds " +
                    std::to_string(held));
  throw_data_size();
}
// Raised when the values stop after a real part: 3 values for 2 complex elements leave the second
// without its imaginary part.
[[noreturn]] void throw_incomplete() { throw std::runtime_error("Complex data is incomplete"); }

// The number of elements of an array of `dims`. A product of the nonzero
// dimensions that overflows is a size no kydata can match: refused as such,
// as the protobuf reader refuses it.
std::size_t element_count(const std::vector<std::size_t>& dims) {
  std::size_t product = 1;
  bool has_zero = false;
  for (std::size_t d : dims) {
    // A zero does not end the loop, so the nonzero dimensions are still checked for overflow: {0,
    // 3} gives 0 elements, while 0 beside two entries of 2^33 is refused, because their product
    // 2^66 does not fit.
    if (d == 0) {
      has_zero = true;
    } else if (__builtin_mul_overflow(product, d, &product)) {
      FailurePath::note("the product of the kysize entries does not fit in 64 bits");
      detail::member_step("kysize");
      throw_data_size();
    }
  }
  return has_zero ? 0 : product;
}

// "kydata" as an array, for a form of type `type_name`.
const json::Array& data_array(const json::Value& data, const char* type_name) {
  // The reference returned points into the form's own JSON value, so it stays valid as long as the
  // form does. The failure step is recorded only on the refusing path.
  if (const json::Array* array = data.get_if<json::Array>()) return *array;
  detail::member_step("kydata");
  throw std::runtime_error(std::string("kydata of ") + type_name + " type must be a " +
                           json::traits<json::Array>::name);
}

// Converts data element i and stores it as element i, for i < n. Elements are
// converted before a wrong count is reported.
template <class Convert, class Store>
void real_fill(const json::Array& data, std::size_t n, Convert convert, Store store) {
  detail::at_member("kydata", [&] {
    for (std::size_t i = 0; i < n; ++i) {
      // Tested before data[i] is read, since callers also pass an n larger than the data. With n =
      // 3 and 2 values, elements 0 and 1 are converted first, then the count is refused.
      if (i >= data.size()) throw_data_size(n, "values", data.size());
      store(i, detail::at_index(i, [&] { return convert(data[i]); }));
    }
    // Surplus values are not converted: with n = 3 and 5 values, a bad value at index 4 goes
    // unnoticed and the count is what gets reported.
    if (data.size() > n) throw_data_size(n, "values", data.size());
  });
}

// Reads pairs (real part, imaginary part) for n elements, the imaginary part
// of each pair first.
template <class Convert, class Store>
void complex_fill(const json::Array& data, std::size_t n, Convert convert, Store store) {
  const std::size_t size = data.size();
  const auto data_size = [&] { throw_data_size(n, "elements, two values each (real part, imaginary part)", size); };
  detail::at_member("kydata", [&] {
    // With no elements the loop below would not run and its size checks would be skipped, so
    // leftover values have to be refused here.
    if (n == 0) {
      if (size != 0) data_size();
      return;
    }
    // These two tests guarantee that indexes 0 and 1 exist before the first pair is read.
    if (size == 0) data_size();
    if (size == 1) throw_incomplete();
    for (std::size_t i = 0; i < n; ++i) {
      // The order of these two lines decides which failure is reported when both halves of a pair
      // are bad: the imaginary part at 2i + 1 wins over the real part at 2i.
      const auto imag = detail::at_index(2 * i + 1, [&] { return convert(data[2 * i + 1]); });
      const auto real = detail::at_index(2 * i, [&] { return convert(data[2 * i]); });
      store(i, real, imag);
      const std::size_t next = 2 * i + 2;
      // The last pair must end the data exactly; any earlier pair must be followed by at least two
      // more values, which keeps the next reads in range. For n = 2, 4 values pass, 2 fail as a
      // size mismatch, 3 as incomplete, and 5 as a size mismatch after both pairs are converted.
      if (i + 1 == n) {
        if (size != next) data_size();
      } else {
        if (size == next) data_size();
        if (size == next + 1) throw_incomplete();
      }
    }
  });
}

// Walks the member arrays of a struct form as one sequence, in key order.
class MemberSequence {
 public:
  explicit MemberSequence(const json::Object& members)
      : member_(members.begin()), end_(members.end()) {}

  // The next value, or null at the end.
  // Throws: the "invalid conversion: <type> to array" text for a member
  // value that is not an array, when the walk reaches it.
  const json::Value* next() {
    // A loop rather than a single test, so that members with empty arrays are stepped over. With
    // {"a": [], "b": [7]} the first call passes "a" and returns 7.
    while (array_ == nullptr || index_ == array_->size()) {
      if (member_ == end_) return nullptr;
      // Set before the conversion to an array, so that at_member names the right member if that
      // conversion throws.
      name_ = &member_->first;
      array_ = &detail::at_member(*name_, [&]() -> const json::Array& { return member_->second.as_array(); });
      ++member_;
      index_ = 0;
    }
    // index_ ends up one past the value handed out, which is why at_current subtracts 1.
    // at_current therefore needs a preceding next() that returned a value.
    return &(*array_)[index_++];
  }

  // Runs `work` on the value next() returned last; when it fails, records
  // the steps to that value.
  template <class Work>
  decltype(auto) at_current(Work&& work) const {
    return detail::at_member(*name_, [&]() -> decltype(auto) { return detail::at_index(index_ - 1, work); });
  }

 private:
  const std::string* name_ = nullptr;
  json::Object::const_iterator member_;
  json::Object::const_iterator end_;
  const json::Array* array_ = nullptr;
  std::size_t index_ = 0;
};

// The data size failure of a struct form whose member arrays do not each
// hold `n` values: notes the first member that does not.
[[noreturn]] void throw_struct_data_size(const json::Object& members, std::size_t n) {
  for (const auto& member : members) {
    // Members that are not arrays are passed over here, as they have no count to report. If no
    // array differs from n, the plain size failure below is thrown without a note.
    const json::Array* values = member.second.get_if<json::Array>();
    if (values != nullptr && values->size() != n) {
      detail::at_member(member.first, [&] { throw_data_size(n, "elements", values->size()); });
    }
  }
  throw_data_size();
}

}  // namespace

template <class Target>
veltra_json_large_format_visitor<Target>::veltra_json_large_format_visitor(
    const json::Object& form, const json::Value& data, std::vector<std::size_t> dims,
    const json_value_to_veltra_visitor<Target>& elements, std::size_t depth)
    : form_(form), data_(data), dims_(std::move(dims)), elements_(elements), depth_(depth) {}

template <class Target>
typename veltra_json_large_format_visitor<Target>::owner_type
veltra_json_large_format_visitor<Target>::visit(VeltraType type) const {
  return detail::dispatch_on_VeltraType(type, *this);
}

template <class Target>
template <VeltraType T>
typename veltra_json_large_format_visitor<Target>::owner_type
veltra_json_large_format_visitor<Target>::operator()(detail::veltra_type_constant<T>) const {
  if constexpr (detail::is_numeric_veltra_type_v<T>) {
    return numeric<T>();
  } else if constexpr (T == VeltraType::logical_type) {
    return logical();
  } else if constexpr (T == VeltraType::char_type) {
    return text();
  } else if constexpr (T == VeltraType::cell_type) {
    return cell();
  } else if constexpr (T == VeltraType::struct_type) {
    return structure();
  } else if constexpr (T == VeltraType::object_type) {
    // Called for its check alone: kydata that is not an array is reported before the type itself
    // is refused. as_string below likewise lets a kyclass that is not a string fail first.
    data_array(data_, "object");
    const auto kyclass = form_.find("kyclass");
    if (kyclass != form_.end()) {
      kyclass->second.as_string();
      throw std::runtime_error("Unsupported type: Homogenous Object arrays");
    }
    throw std::runtime_error("Unsupported type: Heterogenous Object arrays");
  } else if constexpr (T == VeltraType::enum_type) {
    data_array(data_, "enum");
    const auto kyclass = form_.find("kyclass");
    if (kyclass == form_.end()) throw std::runtime_error("Missing kyclass from the enum array.");
    kyclass->second.as_string();
    throw std::runtime_error("Unsupported type: Enum arrays");
  } else {
    static_assert(T == VeltraType::string_type);
    data_array(data_, "string");
    throw std::runtime_error("Unsupported type: string arrays");
  }
}

template <class Target>
template <VeltraType T>
typename veltra_json_large_format_visitor<Target>::owner_type
veltra_json_large_format_visitor<Target>::numeric() const {
  using traits = detail::veltra_type_traits<T>;
  using E = typename traits::element_type;
  const json::Array& data = data_array(data_, traits::name);
  bool complex = false;
  const auto kycomplex = form_.find("kycomplex");
  // A form without kycomplex is read as real data; a kycomplex that is not a boolean is refused
  // before the dimensions are multiplied.
  if (kycomplex != form_.end()) {
    complex = detail::at_member("kycomplex", [&] { return kycomplex->second.as_bool(); });
  }
  const std::size_t n = element_count(dims_);
  const auto convert = [complex](const json::Value& element) -> E {
    if constexpr (detail::is_integer_veltra_type_v<T>) {
      (void)complex;
      return detail::integer_element<E>(element);
    } else {
      // Inside complex data a special float is accepted only in its object notation, while real
      // data may also use the bare string.
      return detail::floating_element<E>(
          element, complex ? detail::SpecialFloatNotation::object_only
                           : detail::SpecialFloatNotation::string_or_object);
    }
  };
  if (!complex) {
    if (data.size() != n) {
      // The counts differ, so this call always ends in a throw, from a bad element or from the
      // count. The store does nothing because no array exists yet.
      real_fill(data, n, convert, [](std::size_t, E) {});
      throw_data_size();
    }
    owner_type array = Target::create_numeric(dims_, traits::class_id, hyREAL);
    // The cast relies on class_id and element_type coming from the same traits entry, so that the
    // buffer's elements really are of type E.
    E* const out = static_cast<E*>(hyGetData(array.get()));
    real_fill(data, n, convert, [out](std::size_t i, E value) { out[i] = value; });
    return array;
  }
  std::size_t pair_values = 0;
  // If 2n overflows, no kydata can match; complex_fill then runs out of values and throws, without
  // 2n being needed.
  if (__builtin_mul_overflow(n, std::size_t{2}, &pair_values) || data.size() != pair_values) {
    complex_fill(data, n, convert, [](std::size_t, E, E) {});
    throw_data_size();
  }
  owner_type array = Target::create_numeric(dims_, traits::class_id, hyCOMPLEX);
  E* const re = static_cast<E*>(hyGetData(array.get()));
  E* const im = static_cast<E*>(hyGetImagData(array.get()));
  // Splits the interleaved pairs into the host's two buffers: [1, 2, 3, 4] with n = 2 gives re =
  // {1, 3} and im = {2, 4}.
  complex_fill(data, n, convert, [re, im](std::size_t i, E real, E imag) {
    re[i] = real;
    im[i] = imag;
  });
  return array;
}

template <class Target>
typename veltra_json_large_format_visitor<Target>::owner_type
veltra_json_large_format_visitor<Target>::logical() const {
  const json::Array& data = data_array(data_, "logical");
  const std::size_t n = element_count(dims_);
  if (data.size() != n) {
    // Throws in every case, as the counts differ; an element that is not a valid logical is
    // reported before the count.
    real_fill(data, n, detail::logical_element, [](std::size_t, hyLogical) {});
    throw_data_size();
  }
  owner_type array = Target::create_numeric(dims_, hyLOGICAL_CLASS, hyREAL);
  hyLogical* const out = static_cast<hyLogical*>(hyGetData(array.get()));
  real_fill(data, n, detail::logical_element, [out](std::size_t i, hyLogical v) { out[i] = v; });
  return array;
}

template <class Target>
typename veltra_json_large_format_visitor<Target>::owner_type
veltra_json_large_format_visitor<Target>::text() const {
  const json::Array& data = data_array(data_, "char");
  // Exactly one string is required whatever kysize says, so an empty char array is written as [""]
  // and not as [].
  if (data.size() != 1) {
    detail::member_step("kydata");
    throw std::runtime_error(
        "kydata for char arrays must be in the format [\"<data>\"]");
  }
  const auto in_text = [](auto&& work) {
    return detail::at_member("kydata", [&]() -> decltype(auto) { return detail::at_index(0, work); });
  };
  const std::string& utf8 = in_text([&]() -> const std::string& { return data[0].as_string(); });
  const std::size_t n = element_count(dims_);
  // The length compared with n is in UTF-16 code units, not bytes or characters: a character
  // outside the Basic Multilingual Plane takes two units and needs two places in kysize.
  const fl::ustring units = elements_.text_converter().convert(utf8);
  // A shorter text leaves the remaining characters zero; a longer one does
  // not fit.
  if (units.size() > n) {
    in_text([&] {
      FailurePath::note("kysize holds " + std::to_string(n) + " characters; the text has " +
                        std::to_string(units.size()) + " UTF-16 code units");
      throw std::runtime_error("kydata for char arrays holds more characters than kysize specified");
    });
  }
  owner_type array = Target::create_numeric(dims_, hyCHAR_CLASS, hyREAL);
  // Skips memcpy for empty text, since its pointers would have to be valid even for zero bytes.
  // The byte count relies on a unit of the text having the size of hyChar.
  if (!units.empty()) {
    std::memcpy(hyGetData(array.get()), units.data(), units.size() * sizeof(hyChar));
  }
  return array;
}

template <class Target>
typename veltra_json_large_format_visitor<Target>::owner_type
veltra_json_large_format_visitor<Target>::cell() const {
  const json::Array& data = data_array(data_, "cell");
  const std::size_t n = element_count(dims_);
  // Children are converted one level deeper than this form, which is how convert can enforce the
  // nesting limit across recursive cells and structs.
  const auto element = [&](std::size_t i) {
    return detail::at_member("kydata", [&] {
      return detail::at_index(i, [&] { return elements_.convert(data[i], depth_ + 1); });
    });
  };
  if (data.size() != n) {
    // Convert (and drop) what a fill would convert before finding the count
    // wrong, so that an element's own failure is reported first.
    for (std::size_t i = 0; i < std::min(n, data.size()); ++i) element(i);
    detail::at_member("kydata", [&] { throw_data_size(n, "cells", data.size()); });
  }
  owner_type array = Target::create_cell(dims_);
  // Each converted element passes to the cell at once, so if a later one throws, destroying the
  // array also destroys those already stored.
  for (std::size_t i = 0; i < n; ++i) Target::set_cell(array.get(), i, element(i));
  return array;
}

template <class Target>
typename veltra_json_large_format_visitor<Target>::owner_type
veltra_json_large_format_visitor<Target>::structure() const {
  const json::Object* members = data_.get_if<json::Object>();
  if (members == nullptr) {
    detail::member_step("kydata");
    throw std::runtime_error(std::string("kydata of struct type must be a ") +
                             json::traits<json::Object>::name);
  }
  const std::size_t n = element_count(dims_);
  const std::size_t fields = members->size();
  std::vector<const std::string*> names;
  names.reserve(fields);
  bool all_arrays = true;
  std::size_t total = 0;
  for (const auto& member : *members) {
    // Points at the key inside the form instead of copying it. The names and the walk both follow
    // the object's own order, so field f matches the f-th name.
    names.push_back(&member.first);
    if (const json::Array* values = member.second.get_if<json::Array>()) {
      total += values->size();
    } else {
      all_arrays = false;
    }
  }
  // Field f of element e takes the next value of the sequence, field by
  // field; the sequence must end with the last field.
  const auto walk = [&](auto store) {
    detail::at_member("kydata", [&] {
      MemberSequence sequence(*members);
      for (std::size_t f = 0; f < fields; ++f) {
        for (std::size_t e = 0; e < n; ++e) {
          const json::Value* value = sequence.next();
          if (value == nullptr) throw_struct_data_size(*members, n);
          store(e, f, sequence.at_current([&] { return elements_.convert(*value, depth_ + 1); }));
        }
      }
      // Asking for one more value finds surplus data, and also makes the walk reach remaining
      // members, so a later one that is not an array still fails.
      if (sequence.next() != nullptr) throw_struct_data_size(*members, n);
    });
  };
  std::size_t expected = 0;
  // Only the sum of the member sizes is compared with fields times n: 2 fields and n = 3 need 6
  // values in total. In each of these three cases the walk below ends in a throw.
  if (!all_arrays || __builtin_mul_overflow(fields, n, &expected) || total != expected) {
    walk([](std::size_t, std::size_t, owner_type) {});
    throw_data_size();
  }
  owner_type array = Target::create_struct(dims_, names);
  // A plain pointer for the store lambda; array stays the owner and destroys the partly filled
  // struct if a conversion throws.
  hyArray* const target = array.get();
  walk([target](std::size_t e, std::size_t f, owner_type value) {
    Target::set_field(target, e, f, std::move(value));
  });
  return array;
}

// Pairs with the extern template declaration in the header: the member bodies live in this source
// file, so another Target would need its own instantiation here.
template class veltra_json_large_format_visitor<detail::to_hyArray_visitor>;

}  // namespace veltra_json
