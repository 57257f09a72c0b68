// The JSON text parser of the JSON message format, and the two white-space
// skippers that surround it when a request body is read. It makes the values
// of the JSON library (json::Value, json/Value.hpp) and reports its failure
// kinds (json::ParseResult); its own names are in namespace jsontext.
//
// The parser reads one value from a byte range and does not look at what
// follows it; the caller decides what may follow (the request reader allows
// only white space). It keeps no state between calls, borrows the input only
// for the call, and any thread may call it.
//
// Accepted text, beyond strict JSON:
// - a number may carry leading zeros in its integer part ("007" is 7), but
//   such a number then takes no fraction ("007.5" reads 7 and stops at '.');
// - inside arrays and objects, white space may hold comments: "/*" up to and
//   including the next "*/", "//" up to and including the next line feed; an
//   unterminated comment runs to the end of the input;
// - in an object whose key repeats, the first value is kept;
// - string bytes other than escapes, control and invalid UTF-8 bytes
//   included, are taken unchanged.
// Escapes \uXXXX give UTF-16 code units: a high surrogate (D800 to DBFF) must
// be followed at once by a second \u escape and the two become one UTF-8
// character; every other unit, a lone low surrogate included, is converted by
// itself. Units that form no character (a lone surrogate, a high surrogate
// followed by a non-low unit) become U+FFFD.
// Numbers become the nearest double; text beyond the double range becomes
// plus or minus infinity (1e999999), text below it plus or minus zero.
//
// Failure kind and position. A value is tried as each alternative in turn
// (string, number, object, array, true/false, null), each from the value's
// start; the first success wins; if all fail, the one whose cursor got
// furthest is reported, the earlier one on a tie. The parser dispatches on
// the value's first byte instead, which gives the same answers:
// - at the end of the input every alternative fails at the start, so the
//   string's kind 19 (unexpected_end) is reported there;
// - '"' is only a string: the other alternatives fail at the start, the
//   string has gone past its quote, so its own failure stands;
// - '-' and digits are only numbers: the string fails at the start (8), the
//   number's failures all lie past the first byte;
// - '{' and '[' likewise: object and array failures lie past the bracket;
// - 't', 'f', 'n': a literal that does not match, or is cut short by the
//   end, fails at the start (kinds 2, 1, 19) and ties with the string's
//   kind 8 there, which wins: "tru", "nul", "trux" all give 8 at the start;
// - any other byte: 8 (expected_string) at the start.
// Positions of the failures: the byte that does not fit (kinds 5, 6, 11 to
// 18; for 6 the byte after the backslash), or the end of the input (19).
//
// Memory: an array that grows past a few hundred elements has the rest of
// its elements counted ahead in the text and is reserved once to its final
// size, so a parsed value holds no unused capacity and large arrays are not
// copied while they grow.
//
// Memory budget: the parser counts the storage of the values it makes (see
// value_storage) against what is left of the calling thread's
// orv::util::memory::InputBudget, charges the budget with it when the parse
// ends, and gives up with MemoryBudgetExceeded as soon as the count would
// pass what is left. Without a budget on the thread nothing is limited.
//
// Depth: arrays and objects may be nested max_nesting_depth deep; one
// bracket more fails with kind 20 (nesting_too_deep) at that bracket, whatever
// follows it. This bounds the parser's stack use (a few hundred bytes a
// level) far below a thread's stack.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/ParseResult.hpp"
#include "json/Value.hpp"

namespace jsontext {

// How deep arrays and objects may nest in parsed text.
inline constexpr int max_nesting_depth = 512;

// What the parser counts for the storage of the values it makes, in bytes,
// the allocator's bookkeeping included. An array counts sizeof(Value) for
// each element it has room for; a member's value is counted with the member;
// beyond that:
namespace value_storage {
inline constexpr std::size_t heap_block = 16;  // per heap block beyond its bytes
inline constexpr std::size_t string = 48;      // a string value (text longer than 15 bytes adds its capacity)
inline constexpr std::size_t array = 32;       // an array (its elements add their capacity)
inline constexpr std::size_t object = 64;      // an object
inline constexpr std::size_t member = 96;      // a member of an object (a long key adds its capacity)
}  // namespace value_storage

// The values of a text would take more storage than the calling thread's
// input budget has left.
class MemoryBudgetExceeded : public std::runtime_error {
 public:
  MemoryBudgetExceeded(const char* position, std::size_t needed)
      : std::runtime_error("the parsed values exceed the memory budget"), position_(position), needed_(needed) {}
  // Where the parse was when the count passed the budget.
  const char* position() const noexcept { return position_; }
  // The count by then: the bytes the values so far need.
  std::size_t needed() const noexcept { return needed_; }

 private:
  const char* position_;
  std::size_t needed_;
};

struct ParseOutcome {
  json::ParseResult result;  // json::ParseResult::success, or the failure kind
  const char* position;      // success: one past the value; failure: the
                             // furthest position reached
  json::Value value;         // the value on success, Undefined on failure
};

// Parses one JSON value starting exactly at `begin` (no leading white space
// is skipped).
// Requires: [begin, end) is a valid range; begin == end is allowed.
// Throws: std::bad_alloc; MemoryBudgetExceeded (see above).
ParseOutcome parse(const char* begin, const char* end);
inline ParseOutcome parse(std::string_view text) {
  return parse(text.data(), text.data() + text.size());
}

// The first position in [begin, end) that is not white space (space, tab,
// line feed, vertical tab, form feed, carriage return), or end.
const char* skip_white_space(const char* begin, const char* end) noexcept;

// The first position in [begin, end) that is neither white space nor inside
// a comment, or end. A '/' that starts no comment is returned as it is.
const char* skip_white_space_and_comments(const char* begin, const char* end) noexcept;

namespace detail {

// The double nearest to the number text [begin, end), out-of-range values
// going to infinity or zero with the text's sign.
// Requires: the text matches the number grammar above (optional '-',
// digits, optional fraction, optional exponent).
double string_to_double(const char* begin, const char* end) noexcept;

// Appends the UTF-8 form of `count` (1 or 2) UTF-16 code units to `out`.
// Throws: std::bad_alloc.
void u16_to_u8(const char16_t* units, std::size_t count, std::string& out);

}  // namespace detail
}  // namespace jsontext
