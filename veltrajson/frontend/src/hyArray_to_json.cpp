#include "veltrajson/frontend/hyArray_to_json.hpp"

#include <cstddef>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fl/i18n/codecvt.hpp"
#include "matrix/detail/create.hpp"
#include "matrix/detail/reject.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/get_string.hpp"
#include "matrix/typed_array.hpp"
#include "veltrajson/frontend/detail/special_floats.hpp"
#include "veltrajson/frontend/detail/types.hpp"
#include "veltrajson/frontend/json_value_to_veltra_visitor.hpp"

namespace veltra_json {
namespace {

using detail::VeltraType;

[[noreturn]] void throw_element_count() {
  throw std::runtime_error("Number of elements did not match specified dimensions");
}

std::span<const std::size_t> dimensions_of(const hyArray* array) {
  const std::span<const std::size_t> dims(hyGetDimensions(array), hyGetNumberOfDimensions(array));
  if (dims.size() < 2) throw std::runtime_error("Must have at least two dimensions");
  return dims;
}

json::Value kysize(std::span<const std::size_t> dims) {
  json::Array sizes;
  sizes.reserve(dims.size());
  for (std::size_t d : dims) sizes.emplace_back(static_cast<double>(d));
  return json::Value(std::move(sizes));
}

// An element of large-form data: a number, a boolean, or a special float in
// the notation `format`.
template <class E>
json::Value large_element(E value, NanInfFormat format) {
  if constexpr (std::is_same_v<E, hyLogical>) {
    return json::Value(static_cast<bool>(value));
  } else if constexpr (std::is_floating_point_v<E>) {
    detail::SpecialFloat special;
    if (detail::classify_special_float(value, special)) {
      return detail::special_float_json(special, format);
    }
    return json::Value(static_cast<double>(value));
  } else {
    return json::Value(static_cast<double>(value));
  }
}

// Nested arrays of `shape` whose leaves are leaf(i) for the element at
// storage index i: the first subscript selects within the outermost array
// and runs fastest in storage. Built level by level from the innermost
// arrays up, without recursion, so any number of dimensions is fine.
template <class Leaf>
json::Value nested_arrays(const std::vector<std::size_t>& shape, Leaf leaf) {
  const std::size_t k = shape.size();
  // count[m]: the number of arrays at level m, which is also the storage
  // stride of subscript m.
  std::vector<std::size_t> count(k);
  count[0] = 1;
  for (std::size_t m = 1; m < k; ++m) count[m] = count[m - 1] * shape[m - 1];
  std::vector<json::Value> level(count[k - 1]);
  std::vector<std::size_t> prefix(k - 1, 0);  // subscripts 0 .. k-2, the last fastest
  for (std::size_t p = 0; p < level.size(); ++p) {
    std::size_t base = 0;
    for (std::size_t m = 0; m + 1 < k; ++m) base += prefix[m] * count[m];
    json::Array entries;
    entries.reserve(shape[k - 1]);
    for (std::size_t t = 0; t < shape[k - 1]; ++t) entries.push_back(leaf(base + t * count[k - 1]));
    level[p] = json::Value(std::move(entries));
    for (std::size_t m = k - 1; m-- > 0;) {
      if (++prefix[m] < shape[m]) break;
      prefix[m] = 0;
    }
  }
  for (std::size_t m = k - 1; m-- > 0;) {
    std::vector<json::Value> parents(count[m]);
    for (std::size_t q = 0; q < parents.size(); ++q) {
      json::Array entries;
      entries.reserve(shape[m]);
      for (std::size_t r = 0; r < shape[m]; ++r) {
        entries.push_back(std::move(level[q * shape[m] + r]));
      }
      parents[q] = json::Value(std::move(entries));
    }
    level.swap(parents);
  }
  return std::move(level[0]);
}

// The shape of nested arrays for `dims`: a column is one flat array.
std::vector<std::size_t> nested_shape(std::span<const std::size_t> dims) {
  if (dims.size() == 2 && dims[1] == 1) return {dims[0]};
  return std::vector<std::size_t>(dims.begin(), dims.end());
}

// The writer of one setting pair; it writes cell elements and struct fields
// with itself.
template <OutputMode Mode, NanInfFormat Format>
class Writer {
 public:
  explicit Writer(const fl::i18n::codecvt_ustring_to_string& converter) : converter_(converter) {}

  json::Value write(hyArray* array, std::size_t depth) {
    if (array == nullptr) matrix::detail::rejectArrayShape(nullptr, "no array to write");
    const hyClassID class_id = hyGetClassID(array);
    if ((class_id == hyCELL_CLASS || class_id == hySTRUCT_CLASS) &&
        depth >= max_array_nesting_depth) {
      throw std::runtime_error("Array nested too deeply: more than 512 levels of cells and structs");
    }
    array->_complete_opaque_dimensions();
    if (hyIsComplex(array)) return complex_form(array);
    const VeltraType type = detail::veltra_type_for_class(class_id);
    ClassVisitor visitor{*this, array, depth};
    return detail::dispatch_on_VeltraType(type, visitor);
  }

 private:
  struct ClassVisitor {
    Writer& writer;
    hyArray* array;
    std::size_t depth;

    template <VeltraType T>
    json::Value operator()(detail::veltra_type_constant<T>) const {
      if constexpr (T == VeltraType::double_type) {
        return Mode == OutputMode::small ? writer.small_numeric<T>(array)
                                         : writer.large_numeric<T>(array);
      } else if constexpr (T == VeltraType::logical_type) {
        return Mode == OutputMode::small ? writer.small_numeric<T>(array)
                                         : writer.large_numeric<T>(array);
      } else if constexpr (detail::is_numeric_veltra_type_v<T>) {
        return writer.large_numeric<T>(array);
      } else if constexpr (T == VeltraType::char_type) {
        return Mode == OutputMode::small ? writer.small_char(array) : writer.large_char(array);
      } else if constexpr (T == VeltraType::cell_type) {
        return writer.large_cell(array, depth);
      } else if constexpr (T == VeltraType::struct_type) {
        return Mode == OutputMode::small ? writer.small_struct(array, depth)
                                         : writer.large_struct(array, depth);
      } else {
        // No host class maps to object, enum or string.
        matrix::detail::rejectInvalidClassId(static_cast<int>(hyGetClassID(array)));
      }
    }
  };

  template <VeltraType T>
  json::Value large_numeric(const hyArray* array) {
    using traits = detail::veltra_type_traits<T>;
    json::Object form;
    form.emplace("kysize", kysize(dimensions_of(array)));
    form.emplace("kytype", json::Value(traits::name));
    const matrix::typed_array<const typename traits::element_type> view(array);
    const std::size_t n = hyGetNumberOfElements(array);
    json::Array data;
    data.reserve(n);
    for (const auto value : view) data.push_back(large_element(value, Format));
    if (data.size() != n) throw_element_count();
    form.emplace("kydata", json::Value(std::move(data)));
    return json::Value(std::move(form));
  }

  // Small double and small logical.
  template <VeltraType T>
  json::Value small_numeric(const hyArray* array) {
    using E = typename detail::veltra_type_traits<T>::element_type;
    const matrix::typed_array<const E> view(array);
    const std::span<const std::size_t> dims = dimensions_of(array);
    const auto leaf = [&view](std::size_t i) -> json::Value {
      if constexpr (std::is_same_v<E, hyLogical>) {
        return json::Value(static_cast<bool>(view[i]));
      } else {
        return large_element(view[i], NanInfFormat::object);
      }
    };
    if (dims.size() == 2 && (dims[0] == 0 || dims[1] == 0)) {
      if constexpr (std::is_same_v<E, hyLogical>) {
        return large_numeric<T>(array);
      } else {
        return json::Value(json::Array());
      }
    }
    if (view.size() != hyGetNumberOfElements(array)) throw_element_count();
    if (dims.size() == 2 && dims[0] == 1 && dims[1] == 1) return leaf(0);
    return nested_arrays(nested_shape(dims), leaf);
  }

  json::Value large_char(const hyArray* array) {
    json::Object form;
    form.emplace("kysize", kysize(dimensions_of(array)));
    form.emplace("kytype", json::Value("char"));
    json::Array data;
    data.emplace_back(matrix::get_string(array, converter_));
    form.emplace("kydata", json::Value(std::move(data)));
    return json::Value(std::move(form));
  }

  json::Value small_char(const hyArray* array) {
    const std::span<const std::size_t> dims = dimensions_of(array);
    if (dims.size() == 2) {
      if (dims[0] == 0 || dims[1] == 0) {
        matrix::get_string(array, converter_);  // refuses what has no text
        return json::Value("");
      }
      if (dims[0] == 1) return json::Value(matrix::get_string(array, converter_));
    }
    return large_char(array);
  }

  json::Value large_cell(const hyArray* array, std::size_t depth) {
    json::Object form;
    form.emplace("kysize", kysize(dimensions_of(array)));
    form.emplace("kytype", json::Value("cell"));
    const std::size_t n = hyGetNumberOfElements(array);
    if (array->get_number_of_contained_elements() != n) throw_element_count();
    json::Array data;
    data.reserve(n);
    for (std::size_t i = 0; i < n; ++i) data.push_back(write_element(hyGetCell(array, i), depth));
    form.emplace("kydata", json::Value(std::move(data)));
    return json::Value(std::move(form));
  }

  json::Value large_struct(const hyArray* array, std::size_t depth) {
    json::Object form;
    form.emplace("kysize", kysize(dimensions_of(array)));
    form.emplace("kytype", json::Value("struct"));
    const std::size_t n = hyGetNumberOfElements(array);
    const std::size_t fields = hyGetNumberOfFields(array);
    const std::size_t slots = array->get_number_of_contained_elements();
    json::Object data;
    for (std::size_t f = 0; f < fields; ++f) {
      const char* name = hyGetFieldNameByNumber(array, f);
      json::Array values;
      values.reserve(n);
      for (std::size_t e = 0; e < n; ++e) {
        if (e * fields + f >= slots) {
          throw std::runtime_error(std::string("Number of elements for field ") + name +
                                   " did not match specified dimensions");
        }
        values.push_back(write_element(hyGetFieldByNumber(array, e, f), depth));
      }
      data.emplace(name, json::Value(std::move(values)));
    }
    form.emplace("kydata", json::Value(std::move(data)));
    return json::Value(std::move(form));
  }

  json::Value small_struct(const hyArray* array, std::size_t depth) {
    const std::span<const std::size_t> dims = dimensions_of(array);
    if (dims[0] == 0 || dims[1] == 0) return json::Value(json::Object());
    if (dims.size() != 2 || dims[0] != 1 || dims[1] != 1) return large_struct(array, depth);
    const std::size_t fields = hyGetNumberOfFields(array);
    if (array->get_number_of_contained_elements() != fields) {
      throw std::runtime_error("Number of fieldnames does not match number of elements");
    }
    json::Object object;
    for (std::size_t f = 0; f < fields; ++f) {
      object.emplace(hyGetFieldNameByNumber(array, f),
                     write_element(hyGetFieldByNumber(array, 0, f), depth));
    }
    return json::Value(std::move(object));
  }

  json::Value complex_form(const hyArray* array) {
    const hyClassID class_id = hyGetClassID(array);
    if (!hyIsNumeric(array)) matrix::detail::rejectInvalidClassId(static_cast<int>(class_id));
    ComplexVisitor visitor{*this, array};
    return detail::dispatch_on_VeltraType(detail::veltra_type_for_class(class_id), visitor);
  }

  struct ComplexVisitor {
    Writer& writer;
    const hyArray* array;

    template <VeltraType T>
    json::Value operator()(detail::veltra_type_constant<T>) const {
      if constexpr (detail::is_numeric_veltra_type_v<T>) {
        using traits = detail::veltra_type_traits<T>;
        json::Object form;
        form.emplace("kysize", kysize(dimensions_of(array)));
        form.emplace("kytype", json::Value(traits::name));
        form.emplace("kycomplex", json::Value(true));
        const matrix::typed_array<const typename traits::element_type> view(array);
        const std::size_t n = hyGetNumberOfElements(array);
        if (view.size() != n || view.imag().size() != n) throw_element_count();
        json::Array data;
        data.reserve(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
          data.push_back(large_element(view.real()[i], Format));
          data.push_back(large_element(view.imag()[i], Format));
        }
        form.emplace("kydata", json::Value(std::move(data)));
        return json::Value(std::move(form));
      } else {
        matrix::detail::rejectInvalidClassId(static_cast<int>(hyGetClassID(array)));
      }
    }
  };

  // A cell element or struct field value; an unset one is written as a
  // 0-by-0 real double, made once per call.
  json::Value write_element(hyArray* element, std::size_t depth) {
    if (element == nullptr) {
      if (!placeholder_) {
        placeholder_ = matrix::from_veltra(
            matrix::detail::create_numeric(0, 0, hyDOUBLE_CLASS, hyREAL, 0, nullptr));
        if (!placeholder_) throw std::bad_alloc();
      }
      element = placeholder_.get();
    }
    return write(element, depth + 1);
  }

  const fl::i18n::codecvt_ustring_to_string& converter_;
  matrix::array_ptr placeholder_;
};

template <OutputMode Mode, NanInfFormat Format>
json::Value write_with(hyArray* array, const fl::i18n::codecvt_ustring_to_string& converter) {
  Writer<Mode, Format> writer(converter);
  return writer.write(array, 0);
}

}  // namespace

json::Value hyArray_to_json(hyArray* array, OutputMode output_mode, NanInfFormat nan_inf_format) {
  const fl::i18n::codecvt_ustring_to_string converter("UTF-8");
  if (output_mode == OutputMode::large && nan_inf_format == NanInfFormat::string) {
    return write_with<OutputMode::large, NanInfFormat::string>(array, converter);
  }
  if (output_mode == OutputMode::small && nan_inf_format == NanInfFormat::string) {
    return write_with<OutputMode::small, NanInfFormat::string>(array, converter);
  }
  if (output_mode == OutputMode::large && nan_inf_format == NanInfFormat::object) {
    return write_with<OutputMode::large, NanInfFormat::object>(array, converter);
  }
  if (output_mode == OutputMode::small && nan_inf_format == NanInfFormat::object) {
    return write_with<OutputMode::small, NanInfFormat::object>(array, converter);
  }
  return json::Value(json::Null{});
}

}  // namespace veltra_json
