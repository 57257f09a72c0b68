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

#include <string>

#include "json/Value.hpp"

namespace json {

// The JSON text of `value`.
// Throws: std::bad_alloc.
std::string serialize(const Value& value);

// Appends the JSON text of `value` to `out`.
// Throws: std::bad_alloc; `out` then holds a partial text after its
// previous contents.
void serialize(const Value& value, std::string& out);

}  // namespace json
