// Writing one host array as one JSON value, in the forms chosen by a JSON
// request's output settings: small forms (a number, true/false, a string,
// nested arrays, a plain object) where the mode is small and the array has
// one, the large form ({"kycomplex", "kydata", "kysize", "kytype"})
// otherwise. Complex arrays, cells, integers and single always take the
// large form; cell elements and struct fields are written with the same
// settings.
//
// Both writers below share one walk over the array, which emits object
// members in key order (the order of a json::Object), struct fields
// included.
//
// Ownership: reads the array (and settles pending dimensions on it and its
// elements); the value returned belongs to the caller. Thread safety: no
// shared state; one thread at a time per array.
#pragma once

#include "hyarray/hyArray.hpp"
#include "json/Value.hpp"
#include "json/serialize.hpp"
#include "veltrajson/frontend/OutputSettings.hpp"

namespace veltra_json {

// The JSON form of `array` for the settings (`output_mode`,
// `nan_inf_format`). Each of the four setting pairs has its own writer; a
// pair outside them gives a null value. Cells and structs nested more than
// max_array_nesting_depth (512) levels deep are refused, so that arrays built
// by host code cannot exhaust the stack.
// Throws:
// - std::invalid_argument through the host array library's refusals for a
//   null array, a function handle, opaque value or class object, an invalid
//   class id, or a sparse array;
// - std::runtime_error "Must have at least two dimensions", "Number of
//   elements did not match specified dimensions", "Number of elements for
//   field <name> did not match specified dimensions", "Number of fieldnames
//   does not match number of elements" for an inconsistent array;
// - std::runtime_error "Array nested too deeply: more than 512 levels of
//   cells and structs";
// - std::bad_alloc.
json::Value hyArray_to_json(hyArray* array, OutputMode output_mode, NanInfFormat nan_inf_format);

// Writes the text of hyArray_to_json(array, output_mode, nan_inf_format),
// as json::serialize writes it, straight to `out` without making the value
// (whose size is many times that of the text: a double of 8 bytes is a
// 16-byte value, a large form several hundred bytes of objects and arrays).
// Throws: as hyArray_to_json, for the same arrays, with the same texts;
// `out` then holds part of the text.
void write_json_text(hyArray* array, OutputMode output_mode, NanInfFormat nan_inf_format, json::TextWriter& out);

}  // namespace veltra_json
