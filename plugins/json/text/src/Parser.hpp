// The parser behind jsontext::parse: one parse's state and its steps, kept
// apart by concern in the sources beside this header (values, strings and
// containers in Parser.cpp, numbers in ParserNumber.cpp, the look-ahead that
// sizes large arrays in ParserCountAhead.cpp). See jsontext/TextParser.hpp
// for what is accepted and which failure is reported where.
//
// A Parser is made for one parse and used by one thread.
#pragma once

#include "jsontext/TextParser.hpp"

#include "json/ParseResult.hpp"
#include "json/Value.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace jsontext::detail {

using json::Array;
using json::Null;
using json::Object;
using json::ParseResult;
using json::Value;

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True when long double arithmetic keeps 64 bits and rounds to nearest, as
// the parser's extended-precision conversion of numbers needs (see
// ParserNumber.cpp).
bool extended_precision_to_nearest() noexcept;

// An array that reaches this many elements is not grown step by step: the
// rest of its elements are counted in the text first and it is reserved
// once, to its final size. A large array then holds no unused capacity and
// is never copied while it grows, which keeps the parse's peak memory at
// the value's own size.
constexpr std::size_t count_ahead_threshold = 256;

// One parse: the input's end, and the failure once one has happened.
class Parser {
 public:
  Parser(const char* end, std::size_t allowed) noexcept
      : end_(end), extended_(extended_precision_to_nearest()), allowed_(allowed) {}

  // Parses the value at `p` into `out` (which is Undefined). Returns the
  // position after it, or nullptr after recording the failure.
  const char* value(const char* p, Value& out, int depth);

  ParseResult failure() const noexcept { return failure_; }
  const char* failure_position() const noexcept { return failure_position_; }
  std::size_t spent() const noexcept { return spent_; }

 private:
  // Counts `bytes` of value storage, made for the value at `at`.
  // Throws: MemoryBudgetExceeded past the allowed bytes.
  void spend(std::size_t bytes, const char* at) {
    if (__builtin_add_overflow(spent_, bytes, &spent_) || spent_ > allowed_) {
      throw MemoryBudgetExceeded(at, spent_ < bytes ? SIZE_MAX : spent_);
    }
  }
  // The storage of a string value or key beyond its header.
  static std::size_t heap_bytes(const std::string& s) noexcept {
    return s.capacity() > 15 ? s.capacity() + 1 + value_storage::heap_block : 0;
  }

  const char* fail(ParseResult kind, const char* at) noexcept {
    failure_ = kind;
    failure_position_ = at;
    return nullptr;
  }
  const char* string(const char* p, std::string& out);
  const char* escape(const char* p, std::string& out);
  const char* unicode_escape(const char* p, char16_t& unit);
  const char* number(const char* p, double& out);
  const char* array(const char* p, Value& out, int depth);
  const char* object(const char* p, Value& out, int depth);
  const char* literal(const char* p, std::string_view word, ParseResult kind) noexcept;
  std::size_t rest_capacity(const Array& a, const char* open, const char* p);
  void reserve(Array& a, std::size_t capacity, const char* at);
  std::size_t count_ahead(const char* p);

  const char* const end_;
  const bool extended_;  // extended_to_double may be used
  ParseResult failure_ = ParseResult::success;
  const char* failure_position_ = nullptr;
  // Element counts of large arrays found by count_ahead() inside the
  // region it scanned, keyed by the position of their '['.
  std::unordered_map<const char*, std::size_t> counted_;
  const std::size_t allowed_;  // bytes of value storage the parse may make
  std::size_t spent_ = 0;
};


}  // namespace jsontext::detail
