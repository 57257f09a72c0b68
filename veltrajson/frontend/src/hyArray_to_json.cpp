/*
 * Turns a host array into JSON, as a json::Value or as text, through a Writer template with one
 * instance per pair of output mode and special-float notation. write_with picks the instance,
 * Writer::write dispatches on the array's class, and cells and structs come back to write for
 * their contents. The Writer only emits events such as begin_array, key and number; ValueOut makes
 * a tree of them and TextOut characters. Neither reorders what reaches TextOut, so the large form
 * emits its keys as kycomplex, kydata, kysize, kytype.
 */
#include "veltrajson/frontend/hyArray_to_json.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fl/i18n/codecvt.hpp"
#include "json/serialize.hpp"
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
  // Callers index dims[0] and dims[1] without a check of their own and rely on this one. The span
  // only views the host's dimensions, so it must not outlive them.
  if (dims.size() < 2) throw std::runtime_error("Must have at least two dimensions");
  return dims;
}

// What the writer below emits into: a json::Value it builds (ValueOut) or
// JSON text (TextOut). Members of an object come in key order, as a
// json::Object holds them and as json::serialize writes them, so both give
// the same text.

// Builds the value, keeping the unfinished containers on a stack.
class ValueOut {
 public:
  void begin_array(std::size_t size) {
    open(json::Value(json::Array()));
    stack_.back().value.as_array().reserve(size);
  }
  void begin_object() { open(json::Value(json::Object())); }
  void end_array() { close(); }
  void end_object() { close(); }
  void key(std::string_view key) { key_.assign(key); }
  void number(double x) { put(json::Value(x)); }
  void boolean(bool b) { put(json::Value(b)); }
  void string(std::string text) { put(json::Value(std::move(text))); }

  json::Value take() { return std::move(result_); }

 private:
  struct Frame {
    json::Value value;
    std::string key;  // of the value in its parent, when that is an object
  };

  // The pending key moves into the frame, which frees key_ for the members of the new container.
  // close puts it back before it hands the finished container to put, so the container lands under
  // its own key.
  void open(json::Value container) {
    stack_.push_back(Frame{std::move(container), std::move(key_)});
    key_.clear();
    // Looked up after the push, because growing stack_ can move the frames. Null means that the
    // innermost container is an object, which sends put to the emplace branch.
    array_ = stack_.back().value.get_if<json::Array>();
  }
  void close() {
    // The frame is taken off the stack before put runs, so that put sees the parent as the
    // innermost container. Both key_ and array_ must describe that parent by then.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(frame.key);
    array_ = stack_.empty() ? nullptr : stack_.back().value.get_if<json::Array>();
    put(std::move(frame.value));
  }
  void put(json::Value value) {
    if (array_ != nullptr) {
      array_->push_back(std::move(value));
    } else if (stack_.empty()) {
      // With no container open, the value is the whole result: a scalar, or the outermost
      // container that close has just removed.
      result_ = std::move(value);
    } else {
      stack_.back().value.as_object().emplace(std::move(key_), std::move(value));
      key_.clear();
    }
  }

  std::vector<Frame> stack_;
  json::Array* array_ = nullptr;  // the innermost container when it is an array
  std::string key_;
  json::Value result_;
};

// Writes the text, with a comma before every element or member but the
// first of its container.
class TextOut {
 public:
  explicit TextOut(json::TextWriter& out) : out_(out) {}

  void begin_array(std::size_t) { open('['); }
  void begin_object() { open('{'); }
  void end_array() { close(']'); }
  void end_object() { close('}'); }
  void key(std::string_view key) {
    separate();
    out_.string(key);
    out_.put(':');
    after_key_ = true;
  }
  void number(double x) {
    separate();
    out_.number(x);
  }
  void boolean(bool b) {
    separate();
    out_.boolean(b);
  }
  void string(const std::string& text) {
    separate();
    out_.string(text);
  }

 private:
  // Runs before each key, value and opening bracket. In {"a":1,"b":2} the key "a" clears the first
  // flag, 1 only uses up after_key_, and the key "b" writes the comma.
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_.empty()) {
      if (!first_.back()) out_.put(',');
      first_.back() = false;
    }
  }
  void open(char bracket) {
    // The comma belongs to the parent level, so it is settled before the new level is pushed. This
    // is also why close needs no call to separate.
    separate();
    out_.put(bracket);
    first_.push_back(true);
  }
  void close(char bracket) {
    out_.put(bracket);
    first_.pop_back();
  }

  json::TextWriter& out_;
  // Per open container: nothing written in it yet. Room for the usual
  // nesting without storage of its own.
  boost::container::small_vector<bool, 32> first_;
  bool after_key_ = false;
};

// An element of large-form data: a number, a boolean, or a special float in
// the notation `format`.
template <class E, class Out>
void large_element(E value, NanInfFormat format, Out& out) {
  if constexpr (std::is_same_v<E, hyLogical>) {
    out.boolean(static_cast<bool>(value));
  } else if constexpr (std::is_floating_point_v<E>) {
    // Read only after the early return below, once the classifier has recognised a special value.
    detail::SpecialFloat special;
    if (!detail::classify_special_float(value, special)) {
      out.number(static_cast<double>(value));
      return;
    }
    const char* text = detail::special_float_text(special);
    if (format == NanInfFormat::string) {
      out.string(text);
      return;
    }
    // Gives {"kydata":"NaN"}, the shape that special_float_from_object unwraps.
    out.begin_object();
    out.key("kydata");
    out.string(text);
    out.end_object();
  } else {
    out.number(static_cast<double>(value));
  }
}

template <class Out>
void kysize(std::span<const std::size_t> dims, Out& out) {
  out.key("kysize");
  out.begin_array(dims.size());
  for (std::size_t d : dims) out.number(static_cast<double>(d));
  out.end_array();
}

template <class Out>
void kytype(const char* name, Out& out) {
  out.key("kytype");
  out.string(name);
}

// Nested arrays of `shape` whose leaves are leaf(i) for the element at
// storage index i: the first subscript selects within the outermost array
// and runs fastest in storage. Written level by level with a stack of
// subscripts, without recursion, so any number of dimensions is fine.
template <class Out, class Leaf>
void nested_arrays(const std::vector<std::size_t>& shape, Out& out, Leaf leaf) {
  // The shape must not be empty, since entry 0 is read unconditionally. nested_shape ensures this
  // for the two or more dimensions that dimensions_of lets through.
  const std::size_t k = shape.size();
  // stride[m]: the storage stride of subscript m.
  std::vector<std::size_t> stride(k);
  stride[0] = 1;
  // For shape {2,3} the strides are 1 and 2, so the entry with first subscript 1 has base 1 and
  // its leaves are read from storage at 1, 3 and 5.
  for (std::size_t m = 1; m < k; ++m) stride[m] = stride[m - 1] * shape[m - 1];
  struct Level {
    std::size_t next;  // subscript of the next entry
    std::size_t base;  // storage index of the entry with subscript 0
  };
  std::vector<Level> levels;
  // The depth never exceeds k, so later pushes do not reallocate.
  levels.reserve(k);
  out.begin_array(shape[0]);
  levels.push_back({0, 0});
  while (!levels.empty()) {
    Level& top = levels.back();
    const std::size_t m = levels.size() - 1;
    // An extent of 0 matches at once, so an empty inner dimension gives an opened and closed
    // array: shape {2,0} becomes [[],[]].
    if (top.next == shape[m]) {
      out.end_array();
      levels.pop_back();
      continue;
    }
    // next advances before a deeper level is pushed, so the loop goes on with the following entry
    // once that level has been popped.
    const std::size_t at = top.base + top.next++ * stride[m];
    if (m + 1 == k) {
      leaf(at);
    } else {
      out.begin_array(shape[m + 1]);
      levels.push_back({0, at});
    }
  }
}

// The shape of nested arrays for `dims`: a column is one flat array.
std::vector<std::size_t> nested_shape(std::span<const std::size_t> dims) {
  // A 3-by-1 array becomes [a,b,c], while a 1-by-3 array keeps both levels and becomes [[a,b,c]].
  // These are the shapes from which the small array reader derives the same dimensions.
  if (dims.size() == 2 && dims[1] == 1) return {dims[0]};
  return std::vector<std::size_t>(dims.begin(), dims.end());
}

// The field numbers of a struct in the order of their names' bytes.
std::vector<std::size_t> fields_in_name_order(const hyArray* array) {
  std::vector<std::size_t> order(hyGetNumberOfFields(array));
  for (std::size_t f = 0; f < order.size(); ++f) order[f] = f;
  // TextOut writes members as they arrive, so the sorting has to happen here. Fields b, a, C in
  // that order give 2, 1, 0, because upper case sorts before lower case in bytes.
  std::sort(order.begin(), order.end(), [array](std::size_t a, std::size_t b) {
    return std::strcmp(hyGetFieldNameByNumber(array, a), hyGetFieldNameByNumber(array, b)) < 0;
  });
  return order;
}

// The writer of one setting pair into one kind of output; it writes cell
// elements and struct fields with itself.
template <OutputMode Mode, NanInfFormat Format, class Out>
class Writer {
 public:
  Writer(const fl::i18n::codecvt_ustring_to_string& converter, Out& out) : converter_(converter), out_(out) {}

  void write(hyArray* array, std::size_t depth) {
    // Concerns the outermost array only, as write_element replaces a null element before it calls
    // write.
    if (array == nullptr) matrix::detail::rejectArrayShape(nullptr, "no array to write");
    const hyClassID class_id = hyGetClassID(array);
    // Bounds the recursion through large_cell, large_struct, small_struct and write_element. Other
    // classes are exempt because they do not recurse, so a number inside the deepest permitted
    // cell is still written.
    if ((class_id == hyCELL_CLASS || class_id == hySTRUCT_CLASS) &&
        depth >= max_array_nesting_depth) {
      throw std::runtime_error("Array nested too deeply: more than 512 levels of cells and structs");
    }
    // Must come before the branches below, which all read the dimensions.
    array->_complete_opaque_dimensions();
    // Tested before the dispatch by class, because the numeric forms reached from there write no
    // kycomplex member. A complex array therefore has the same layout in both output modes.
    if (hyIsComplex(array)) return complex_form(array);
    const VeltraType type = detail::veltra_type_for_class(class_id);
    ClassVisitor visitor{*this, array, depth};
    detail::dispatch_on_VeltraType(type, visitor);
  }

 private:
  struct ClassVisitor {
    Writer& writer;
    hyArray* array;
    std::size_t depth;

    template <VeltraType T>
    void operator()(detail::veltra_type_constant<T>) const {
      // Small mode has its own form only for double, logical, char and struct. The other numeric
      // types stay in the large form because plain JSON numbers are read back as double, which
      // would lose the class.
      if constexpr (T == VeltraType::double_type || T == VeltraType::logical_type) {
        Mode == OutputMode::small ? writer.small_numeric<T>(array) : writer.large_numeric<T>(array);
      } else if constexpr (detail::is_numeric_veltra_type_v<T>) {
        writer.large_numeric<T>(array);
      } else if constexpr (T == VeltraType::char_type) {
        Mode == OutputMode::small ? writer.small_char(array) : writer.large_char(array);
      } else if constexpr (T == VeltraType::cell_type) {
        writer.large_cell(array, depth);
      } else if constexpr (T == VeltraType::struct_type) {
        Mode == OutputMode::small ? writer.small_struct(array, depth) : writer.large_struct(array, depth);
      } else {
        // No host class maps to object, enum or string.
        matrix::detail::rejectInvalidClassId(static_cast<int>(hyGetClassID(array)));
      }
    }
  };

  template <VeltraType T>
  void large_numeric(const hyArray* array) {
    using traits = detail::veltra_type_traits<T>;
    const std::span<const std::size_t> dims = dimensions_of(array);
    const matrix::typed_array<const typename traits::element_type> view(array);
    const std::size_t n = hyGetNumberOfElements(array);
    // Compared before begin_object, as TextOut has no means to take back what it has written.
    if (view.size() != n) throw_element_count();
    out_.begin_object();
    out_.key("kydata");
    out_.begin_array(n);
    for (const auto value : view) large_element(value, Format, out_);
    out_.end_array();
    kysize(dims, out_);
    kytype(traits::name, out_);
    out_.end_object();
  }

  // Small double and small logical.
  template <VeltraType T>
  void small_numeric(const hyArray* array) {
    using E = typename detail::veltra_type_traits<T>::element_type;
    const matrix::typed_array<const E> view(array);
    const std::span<const std::size_t> dims = dimensions_of(array);
    const auto leaf = [&view, this](std::size_t i) {
      if constexpr (std::is_same_v<E, hyLogical>) {
        out_.boolean(static_cast<bool>(view[i]));
      } else {
        // The object notation is used here whatever Format says: the reader of nested arrays takes
        // a number, an object or a boolean as a leaf, but not a string.
        large_element(view[i], NanInfFormat::object, out_);
      }
    };
    // An empty double, 0-by-3 as well as 0-by-0, becomes []. An empty logical takes the large
    // form, since [] has no leaf to show its class and would be read as double.
    if (dims.size() == 2 && (dims[0] == 0 || dims[1] == 0)) {
      if constexpr (std::is_same_v<E, hyLogical>) {
        large_numeric<T>(array);
      } else {
        out_.begin_array(0);
        out_.end_array();
      }
      return;
    }
    if (view.size() != hyGetNumberOfElements(array)) throw_element_count();
    // Has to precede nested_shape, which would treat a 1-by-1 array as a column of one and give
    // [5] instead of 5.
    if (dims.size() == 2 && dims[0] == 1 && dims[1] == 1) return leaf(0);
    nested_arrays(nested_shape(dims), out_, leaf);
  }

  void large_char(const hyArray* array) {
    const std::span<const std::size_t> dims = dimensions_of(array);
    // Converted before the object is opened, so a failing conversion leaves no half-written form
    // of this array. The whole array is one string in kydata, and kysize alone records its shape.
    std::string text = matrix::get_string(array, converter_);
    out_.begin_object();
    out_.key("kydata");
    out_.begin_array(1);
    out_.string(std::move(text));
    out_.end_array();
    kysize(dims, out_);
    kytype("char", out_);
    out_.end_object();
  }

  void small_char(const hyArray* array) {
    const std::span<const std::size_t> dims = dimensions_of(array);
    if (dims.size() == 2) {
      if (dims[0] == 0 || dims[1] == 0) {
        matrix::get_string(array, converter_);  // refuses what has no text
        return out_.string("");
      }
      // A bare string can stand only for a single row. Columns, matrices of characters and arrays
      // of more dimensions fall through to the large form, which keeps their sizes.
      if (dims[0] == 1) return out_.string(matrix::get_string(array, converter_));
    }
    large_char(array);
  }

  void large_cell(const hyArray* array, std::size_t depth) {
    const std::span<const std::size_t> dims = dimensions_of(array);
    const std::size_t n = hyGetNumberOfElements(array);
    // The loop below takes its bound from the dimensions, so the stored count must agree with them
    // first.
    if (array->get_number_of_contained_elements() != n) throw_element_count();
    out_.begin_object();
    out_.key("kydata");
    out_.begin_array(n);
    // depth is passed on unchanged here; write_element adds the level.
    for (std::size_t i = 0; i < n; ++i) write_element(hyGetCell(array, i), depth);
    out_.end_array();
    kysize(dims, out_);
    kytype("cell", out_);
    out_.end_object();
  }

  void large_struct(const hyArray* array, std::size_t depth) {
    const std::span<const std::size_t> dims = dimensions_of(array);
    const std::size_t n = hyGetNumberOfElements(array);
    const std::size_t fields = hyGetNumberOfFields(array);
    const std::size_t slots = array->get_number_of_contained_elements();
    out_.begin_object();
    out_.key("kydata");
    out_.begin_object();
    // Groups the values by field, not by element: a 1-by-2 struct with fields a and b gives
    // {"a":[a1,a2],"b":[b1,b2]}, each list in storage order.
    for (const std::size_t f : fields_in_name_order(array)) {
      const char* name = hyGetFieldNameByNumber(array, f);
      out_.key(name);
      out_.begin_array(n);
      for (std::size_t e = 0; e < n; ++e) {
        // The values of one element lie side by side, so field f of element e is slot e * fields +
        // f. With 3 fields, element 1 and field 2 need slot 5, hence at least 6 slots. Testing
        // inside the loop lets the message name the field.
        if (e * fields + f >= slots) {
          throw std::runtime_error(std::string("Number of elements for field ") + name +
                                   " did not match specified dimensions");
        }
        write_element(hyGetFieldByNumber(array, e, f), depth);
      }
      out_.end_array();
    }
    out_.end_object();
    kysize(dims, out_);
    kytype("struct", out_);
    out_.end_object();
  }

  void small_struct(const hyArray* array, std::size_t depth) {
    const std::span<const std::size_t> dims = dimensions_of(array);
    // Looks at the first two dimensions whatever the rank: 0-by-3-by-2 becomes {}, while
    // 1-by-1-by-0 goes on to the large form.
    if (dims[0] == 0 || dims[1] == 0) {
      out_.begin_object();
      out_.end_object();
      return;
    }
    // Only a single element can be a plain object with the fields as its members; several elements
    // need the lists and kysize of the large form.
    if (dims.size() != 2 || dims[0] != 1 || dims[1] != 1) return large_struct(array, depth);
    const std::size_t fields = hyGetNumberOfFields(array);
    // One element holds one slot per field, so the two counts must be equal before the fields are
    // read.
    if (array->get_number_of_contained_elements() != fields) {
      throw std::runtime_error("Number of fieldnames does not match number of elements");
    }
    out_.begin_object();
    for (const std::size_t f : fields_in_name_order(array)) {
      out_.key(hyGetFieldNameByNumber(array, f));
      write_element(hyGetFieldByNumber(array, 0, f), depth);
    }
    out_.end_object();
  }

  void complex_form(const hyArray* array) {
    const hyClassID class_id = hyGetClassID(array);
    // Refuses a complex array of a class that is not numeric before a visitor is chosen for it.
    if (!hyIsNumeric(array)) matrix::detail::rejectInvalidClassId(static_cast<int>(class_id));
    ComplexVisitor visitor{*this, array};
    detail::dispatch_on_VeltraType(detail::veltra_type_for_class(class_id), visitor);
  }

  struct ComplexVisitor {
    Writer& writer;
    const hyArray* array;

    template <VeltraType T>
    void operator()(detail::veltra_type_constant<T>) const {
      // The test is made at compile time because the numeric traits are used in this branch, and
      // the visitor must also compile for types such as cell and struct.
      if constexpr (detail::is_numeric_veltra_type_v<T>) {
        using traits = detail::veltra_type_traits<T>;
        Out& out = writer.out_;
        const std::span<const std::size_t> dims = dimensions_of(array);
        const matrix::typed_array<const typename traits::element_type> view(array);
        const std::size_t n = hyGetNumberOfElements(array);
        // The loop indexes both parts up to n, so each of them is checked.
        if (view.size() != n || view.imag().size() != n) throw_element_count();
        out.begin_object();
        out.key("kycomplex");
        out.boolean(true);
        out.key("kydata");
        // Real and imaginary parts alternate: 1+2i and 3+4i give [1,2,3,4]. kydata thus has 2 * n
        // entries, while kysize still describes n elements.
        out.begin_array(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
          large_element(view.real()[i], Format, out);
          large_element(view.imag()[i], Format, out);
        }
        out.end_array();
        kysize(dims, out);
        kytype(traits::name, out);
        out.end_object();
      } else {
        matrix::detail::rejectInvalidClassId(static_cast<int>(hyGetClassID(array)));
      }
    }
  };

  // A cell element or struct field value; an unset one is written as a
  // 0-by-0 real double, made once per call.
  void write_element(hyArray* element, std::size_t depth) {
    if (element == nullptr) {
      // The Writer keeps the placeholder, and nested calls run on the same Writer, so unset
      // elements at every level share it. In small mode it appears as [], in large mode as a
      // double form with kysize [0,0].
      if (!placeholder_) {
        placeholder_ = matrix::from_veltra(
            matrix::detail::create_numeric(0, 0, hyDOUBLE_CLASS, hyREAL, 0, nullptr));
        if (!placeholder_) throw std::bad_alloc();
      }
      element = placeholder_.get();
    }
    // The only place where the depth grows, so the limit in write counts containers along one path
    // and not in total.
    write(element, depth + 1);
  }

  const fl::i18n::codecvt_ustring_to_string& converter_;
  Out& out_;
  matrix::array_ptr placeholder_;
};

// Runs the writer of the setting pair on `out`; false for a pair outside
// the four.
template <class Out>
bool write_with(hyArray* array, OutputMode output_mode, NanInfFormat nan_inf_format, Out& out) {
  // Declared outside the lambda because the Writer keeps only a reference to it.
  const fl::i18n::codecvt_ustring_to_string converter("UTF-8");
  const auto run = [&]<OutputMode Mode, NanInfFormat Format>() {
    Writer<Mode, Format, Out> writer(converter, out);
    writer.write(array, 0);
    return true;
  };
  // Turns the run-time settings into template arguments, so the Writer's tests of Mode and Format
  // are settled at compile time. Another setting value needs its own branch here, or it ends at
  // the return false.
  if (output_mode == OutputMode::large && nan_inf_format == NanInfFormat::string) {
    return run.template operator()<OutputMode::large, NanInfFormat::string>();
  }
  if (output_mode == OutputMode::small && nan_inf_format == NanInfFormat::string) {
    return run.template operator()<OutputMode::small, NanInfFormat::string>();
  }
  if (output_mode == OutputMode::large && nan_inf_format == NanInfFormat::object) {
    return run.template operator()<OutputMode::large, NanInfFormat::object>();
  }
  if (output_mode == OutputMode::small && nan_inf_format == NanInfFormat::object) {
    return run.template operator()<OutputMode::small, NanInfFormat::object>();
  }
  return false;
}

}  // namespace

json::Value hyArray_to_json(hyArray* array, OutputMode output_mode, NanInfFormat nan_inf_format) {
  ValueOut out;
  if (!write_with(array, output_mode, nan_inf_format, out)) return json::Value(json::Null{});
  return out.take();
}

// Writes straight into out as it walks the array, so when an exception is thrown part-way, the
// text written up to then remains in out.
void write_json_text(hyArray* array, OutputMode output_mode, NanInfFormat nan_inf_format, json::TextWriter& out) {
  TextOut text(out);
  // false comes back before anything has been emitted, so null is the complete text and not an
  // addition to a partial one.
  if (!write_with(array, output_mode, nan_inf_format, text)) out.put("null");
}

}  // namespace veltra_json
