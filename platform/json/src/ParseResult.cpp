/*
 * Turns parser result codes into fixed English messages. The enum overload picks the text in a
 * switch, and the int overload casts its argument and passes it on, so both give the same text for
 * the same code. The returned pointers refer to string literals, which live as long as the
 * program, so callers may keep them and must not free them.
 */
#include "json/ParseResult.hpp"

namespace json {

const char* get_parse_result_description(ParseResult kind) noexcept {
  switch (kind) {
    case ParseResult::success: return "Success";
    case ParseResult::expected_null: return "Expected null";
    case ParseResult::expected_boolean: return "Expected true or false";
    case ParseResult::invalid_unicode_escape:
      return "Invalid unicode escape: expected \\u and four hexadecimal digits";
    case ParseResult::invalid_escape: return "Invalid escape character after backslash";
    case ParseResult::expected_string: return "Expected a value or a double-quoted string";
    case ParseResult::expected_digit: return "Expected a digit in number";
    case ParseResult::expected_fraction_digit: return "Expected a digit after the decimal point";
    case ParseResult::expected_exponent_digit: return "Expected a digit in the exponent";
    case ParseResult::expected_array: return "Expected an array";
    case ParseResult::expected_array_separator: return "Expected ',' or ']' in array";
    case ParseResult::expected_object: return "Expected an object";
    case ParseResult::expected_object_separator: return "Expected ',' or '}' in object";
    case ParseResult::expected_colon: return "Expected ':' after object key";
    case ParseResult::unexpected_end: return "Unexpected end of input";
    case ParseResult::nesting_too_deep: return "Arrays and objects nested too deeply";
  }
  // The switch has no default, so a value without a case ends here and the caller still gets a
  // text, not null.
  return "Unknown parse result";
}

const char* get_parse_result_description(int kind) noexcept {
  return get_parse_result_description(static_cast<ParseResult>(kind));
}

}  // namespace json
