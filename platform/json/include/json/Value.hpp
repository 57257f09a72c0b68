// The JSON value: a compact tagged union of eight alternatives with strict
// typed access. Every JSON body the library reads or writes passes through
// it: the text parser builds values, the converters read and build them and
// json::serialize turns them into text.
//
// Layout: 16 bytes, an 8-byte payload and a one-byte tag. bool, double and
// float live inside the value; strings, arrays and objects live out of line,
// each owned by exactly one value. Copies are deep; moves steal the payload,
// leave the source Undefined and never throw. Destruction does not recurse,
// so a value nested to any depth can be destroyed on a small stack.
//
// Thread safety: like a standard container. Distinct values may be used from
// distinct threads; one value may be read from several threads at once, but
// written only by one thread with no concurrent readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

// The alternative of a default-constructed value: no value at all. The
// parser never produces it.
struct Undefined {
  friend constexpr bool operator==(Undefined, Undefined) noexcept { return true; }
};

// The JSON literal null.
struct Null {
  friend constexpr bool operator==(Null, Null) noexcept { return true; }
};

class Value;

// A JSON array.
using Array = std::vector<Value>;

// A JSON object: members ordered by the byte values of their keys (std::less
// on std::string compares bytes as unsigned char). The transparent comparator
// lets find() take a std::string_view or a literal without building a string.
using Object = std::map<std::string, Value, std::less<>>;

// Per-alternative facts: `index` is the alternative's index in a Value,
// `name` its type name in conversion messages (stable: clients see it).
template <class T>
struct traits;
template <> struct traits<Undefined>   { static constexpr std::size_t index = 0; static constexpr const char* name = "undefined"; };
template <> struct traits<Null>        { static constexpr std::size_t index = 1; static constexpr const char* name = "null"; };
template <> struct traits<bool>        { static constexpr std::size_t index = 2; static constexpr const char* name = "bool"; };
template <> struct traits<double>      { static constexpr std::size_t index = 3; static constexpr const char* name = "double"; };
template <> struct traits<std::string> { static constexpr std::size_t index = 4; static constexpr const char* name = "string"; };
template <> struct traits<Array>       { static constexpr std::size_t index = 5; static constexpr const char* name = "array"; };
template <> struct traits<Object>      { static constexpr std::size_t index = 6; static constexpr const char* name = "object"; };
template <> struct traits<float>       { static constexpr std::size_t index = 7; static constexpr const char* name = "float"; };

// The type name of the alternative with index `index`, "unknown" past 7.
const char* type_name(std::size_t index) noexcept;

namespace detail {
// Throws std::runtime_error("invalid conversion: " + held + " to " + wanted).
[[noreturn]] void throw_invalid_conversion(std::size_t held, std::size_t wanted);
}  // namespace detail

class Value {
 public:
  // Undefined.
  Value() noexcept : index_(0) { payload_.pointer = nullptr; }
  Value(Undefined) noexcept : Value() {}
  Value(Null) noexcept : index_(1) { payload_.pointer = nullptr; }
  Value(bool b) noexcept : index_(2) { payload_.pointer = nullptr; payload_.boolean = b; }
  Value(double d) noexcept : index_(3) { payload_.number = d; }
  Value(float f) noexcept : index_(7) { payload_.pointer = nullptr; payload_.single = f; }
  // Integers become the double nearest to them (numbers are doubles).
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, char>)
  Value(I i) noexcept : Value(static_cast<double>(i)) {}
  // Strings: UTF-8 text, held out of line. Throws std::bad_alloc.
  // Requires: `s` is not null.
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  // Other pointers would silently become bool; they are refused.
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  Value(T*) = delete;
  Value(std::nullptr_t) = delete;
  // Arrays and objects, moved into out-of-line storage. Throws std::bad_alloc.
  Value(Array a);
  Value(Object o);

  // Deep copy. Throws std::bad_alloc.
  Value(const Value& other);
  Value& operator=(const Value& other);
  // Leaves `other` Undefined.
  Value(Value&& other) noexcept : payload_(other.payload_), index_(other.index_) {
    other.index_ = 0;
    other.payload_.pointer = nullptr;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // `other` may live inside this value; take it out before letting go.
      Value taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~Value() { if (index_ >= 4 && index_ <= 6) release(); }

  // The alternative's index: 0 Undefined, 1 Null, 2 bool, 3 double,
  // 4 std::string, 5 Array, 6 Object, 7 float.
  std::size_t index() const noexcept { return index_; }
  // The held alternative's type name (traits<T>::name).
  const char* type_name() const noexcept { return json::type_name(index_); }

  // True when the value holds alternative T.
  template <class T>
  bool is() const noexcept { return index_ == traits<T>::index; }

  // Strict typed access by reference. T is one of bool, double, float,
  // std::string, Array, Object.
  // Throws: std::runtime_error "invalid conversion: <held> to <T>" when the
  // value holds another alternative (a float never answers for a double,
  // nor the reverse).
  // Lifetime: the reference is valid until the value is assigned, moved
  // from or destroyed.
  template <class T> T& get();
  template <class T> const T& get() const;

  // The held T, or nullptr when the value holds another alternative.
  template <class T> T* get_if() noexcept;
  template <class T> const T* get_if() const noexcept;

  // Named forms of get<T>().
  bool& as_bool() { return get<bool>(); }
  bool as_bool() const { return get<bool>(); }
  double& as_double() { return get<double>(); }
  double as_double() const { return get<double>(); }
  float& as_float() { return get<float>(); }
  float as_float() const { return get<float>(); }
  std::string& as_string() { return get<std::string>(); }
  const std::string& as_string() const { return get<std::string>(); }
  Array& as_array() { return get<Array>(); }
  const Array& as_array() const { return get<Array>(); }
  Object& as_object() { return get<Object>(); }
  const Object& as_object() const { return get<Object>(); }

  // The member named `key` of an object, or nullptr when there is none;
  // never inserts.
  // Throws: std::runtime_error "invalid conversion: <held> to object" when
  // the value is not an object.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;

  // Deep equality: same alternative and equal contents. Doubles and floats
  // compare as numbers (NaN differs from itself, 0.0 equals -0.0); a double
  // never equals a float.
  // Throws: std::bad_alloc (the comparison of nested containers keeps its
  // own stack on the heap).
  friend bool operator==(const Value& a, const Value& b);

  void swap(Value& other) noexcept {
    std::swap(payload_, other.payload_);
    std::swap(index_, other.index_);
  }
  friend void swap(Value& a, Value& b) noexcept { a.swap(b); }

 private:
  union Payload {
    bool boolean;
    double number;
    float single;
    void* pointer;
    std::string* string;
    Array* array;
    Object* object;
  };

  // Frees the out-of-line string, array or object, without recursion.
  void release() noexcept;

  template <class T> T* unchecked() noexcept;
  template <class T> const T* unchecked() const noexcept {
    return const_cast<Value*>(this)->unchecked<T>();
  }

  Payload payload_;
  std::uint8_t index_;
};

template <class T>
T* Value::unchecked() noexcept {
  if constexpr (std::is_same_v<T, bool>) return &payload_.boolean;
  else if constexpr (std::is_same_v<T, double>) return &payload_.number;
  else if constexpr (std::is_same_v<T, float>) return &payload_.single;
  else if constexpr (std::is_same_v<T, std::string>) return payload_.string;
  else if constexpr (std::is_same_v<T, Array>) return payload_.array;
  else if constexpr (std::is_same_v<T, Object>) return payload_.object;
  else static_assert(sizeof(T) == 0, "json::Value holds no payload of this type");
}

template <class T>
T& Value::get() {
  if (index_ != traits<T>::index) detail::throw_invalid_conversion(index_, traits<T>::index);
  return *unchecked<T>();
}

template <class T>
const T& Value::get() const {
  if (index_ != traits<T>::index) detail::throw_invalid_conversion(index_, traits<T>::index);
  return *unchecked<T>();
}

template <class T>
T* Value::get_if() noexcept {
  return index_ == traits<T>::index ? unchecked<T>() : nullptr;
}

template <class T>
const T* Value::get_if() const noexcept {
  return index_ == traits<T>::index ? unchecked<T>() : nullptr;
}

// Calls `visitor` with the alternative `value` holds: a const Undefined or
// Null, else the bool, double, std::string, Array, Object or float by
// reference (const for a const value), and returns what it returns. Every call of
// the visitor must return the same type.
template <class Visitor, class V>
  requires std::is_same_v<std::remove_cvref_t<V>, Value>
decltype(auto) visit(Visitor&& visitor, V&& value) {
  static constexpr Undefined undefined{};
  static constexpr Null null{};
  switch (value.index()) {
    case traits<Null>::index: return std::forward<Visitor>(visitor)(null);
    case traits<bool>::index: return std::forward<Visitor>(visitor)(value.template get<bool>());
    case traits<double>::index: return std::forward<Visitor>(visitor)(value.template get<double>());
    case traits<std::string>::index:
      return std::forward<Visitor>(visitor)(value.template get<std::string>());
    case traits<Array>::index: return std::forward<Visitor>(visitor)(value.template get<Array>());
    case traits<Object>::index: return std::forward<Visitor>(visitor)(value.template get<Object>());
    case traits<float>::index: return std::forward<Visitor>(visitor)(value.template get<float>());
    default: return std::forward<Visitor>(visitor)(undefined);
  }
}

}  // namespace json
