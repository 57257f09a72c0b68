// Writing a json::Value as compact JSON text (no white space). Pure
// functions over a value the caller owns; any thread may call them, as long
// as no other thread writes the value meanwhile.
//
// The text:
// - object members in key order (the order the object holds them);
// - strings with `"` and `\` escaped, the control bytes below 0x20 as
//   \b \f \n \r \t or \u00XX, every other byte (UTF-8 or not) unchanged;
// - an integral double below 10^21 in magnitude in plain digits, all of
//   them exact, never with an exponent (strict integer readers refuse
//   "1e+05"): 5.0 is "5", -0.0 is "-0", 1e5 is "100000", 1e20 is
//   "100000000000000000000", 2^60 is "1152921504606846976";
// - every other double in the shortest text that reads back as the same
//   double, laid out as std::to_chars lays it out (fixed or scientific,
//   whichever is shorter), so 1e21 is "1e+21", 0.1 is "0.1", 1.5e-7 is
//   "1.5e-07";
// - floats by the same rules, the shortest text being the one that reads
//   back as the same float (a reader gets a number, that is a double), so
//   1e5f is "100000" and 0.1f is "0.1";
// - NaN and the infinities, which JSON cannot express, as null; so is
//   Undefined, which has no JSON form either. Callers that want special
//   values in the output (strings, objects) build them before serializing.
// Nesting depth is not limited: the writer keeps its own stack on the heap.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "json/Value.hpp"

namespace json {

// Writes JSON text piece by piece by the rules above, for writers that make
// text without building a value first. It collects the text in a small
// buffer of its own and appends it to the output string, or hands it to a
// consumer, a block at a time; flush() passes on what is left (the
// destructor does not). The caller puts the separators and brackets between
// the pieces.
//
// One thread at a time; the output string must outlive the writer.
class TextWriter {
 public:
  // Receives the text in order, in blocks of any size.
  using Consumer = std::function<void(std::string_view)>;

  explicit TextWriter(std::string& out) noexcept : out_(&out) {}
  explicit TextWriter(Consumer consume) noexcept : out_(nullptr), consume_(std::move(consume)) {}
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Throws (all): std::bad_alloc.
  void put(char c) {
    if (p_ == end_) flush();
    *p_++ = c;
  }
  // Bytes as they stand.
  void put(std::string_view text) { append(text.data(), text.data() + text.size()); }
  // A string, quoted and escaped.
  void string(std::string_view s);
  // A number; NaN and the infinities as null.
  void number(double x);
  void number(float x);
  void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  // A whole value.
  void value(const Value& value);

  void flush() {
    pass_on(buffer_, static_cast<std::size_t>(p_ - buffer_));
    p_ = buffer_;
  }

 private:
  void pass_on(const char* text, std::size_t n) {
    if (out_ != nullptr) {
      out_->append(text, n);
    } else if (n > 0) {
      consume_(std::string_view(text, n));
    }
  }
  void append(const char* begin, const char* end) {
    const auto n = static_cast<std::size_t>(end - begin);
    if (n > static_cast<std::size_t>(end_ - p_)) {
      flush();
      if (n > sizeof buffer_ / 2) {
        pass_on(begin, n);
        return;
      }
    }
    std::memcpy(p_, begin, n);
    p_ += n;
  }
  // At least `n` (at most half the buffer) writable bytes at the returned
  // position; commit() ends what was written there.
  char* room(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) flush();
    return p_;
  }
  void commit(char* p) noexcept { p_ = p; }
  template <class T>
  void write_number(T x);

  std::string* const out_;
  const Consumer consume_;
  char buffer_[8192];
  char* p_ = buffer_;
  char* const end_ = buffer_ + sizeof buffer_;
};

// The JSON text of `value`.
// Throws: std::bad_alloc.
std::string serialize(const Value& value);

// Appends the JSON text of `value` to `out`.
// Throws: std::bad_alloc; `out` then holds a partial text after its
// previous contents.
void serialize(const Value& value, std::string& out);

}  // namespace json
