// The failure kinds of the JSON text parser and their descriptions. The
// codes are stable: they travel in parse failure reports and logs. Codes 3,
// 4, 7, 9 and 10 are not used. Pure data; any thread may call.
#pragma once

namespace json {

enum class ParseResult : int {
  success = 0,
  expected_null = 1,             // not `null`
  expected_boolean = 2,          // not `true` or `false`
  invalid_unicode_escape = 5,    // \u without four hex digits, or a high
                                 // surrogate without a following \u escape
  invalid_escape = 6,            // backslash followed by no escape letter
  expected_string = 8,           // no opening double quote
  expected_digit = 11,           // a number without a digit (after `-`)
  expected_fraction_digit = 12,  // no digit after the decimal point
  expected_exponent_digit = 13,  // no digit in the exponent
  expected_array = 14,           // no `[`
  expected_array_separator = 15, // neither `,` nor `]` after an element
  expected_object = 16,          // no `{`
  expected_object_separator = 17,// neither `,` nor `}` after a member
  expected_colon = 18,           // no `:` after a key
  unexpected_end = 19,           // the input ended where more was needed
  nesting_too_deep = 20,         // arrays and objects nested past the limit
};

// A one-line English description of `kind`, without a final full stop;
// "Unknown parse result" for a code that is not a kind above. The text has
// static storage duration.
const char* get_parse_result_description(ParseResult kind) noexcept;
const char* get_parse_result_description(int kind) noexcept;

}  // namespace json
