// Helpers shared by the JSON front end's tests: builders of host arrays,
// and a compact, exact text of a host array (class, dimensions, elements),
// so that tables can state the array a conversion must give,
// e.g. "double 2x3 [1 4 2 5 3 6]", "char 1x2 'hi'",
// "cell 1x2 {double 1x1 [1], unset}", "struct 1x2 (a,b) {a=... b=...; ...}".
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "fl/i18n/codecvt.hpp"
#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/typed_array.hpp"

namespace veltra_json::testing {

// A numeric (or logical) array of `dims` holding `values`, complex when
// `imag` is given.
template <class T>
matrix::array_ptr numeric(std::vector<std::size_t> dims, std::vector<T> values, std::vector<T> imag = {}) {
  // The element class follows from T. An empty `imag` means a real array, so this helper cannot
  // build a complex array without elements.
  matrix::array_ptr a(hyCreateNumericArray(dims.size(), dims.data(), matrix::class_id_of_v<T>,
                                           imag.empty() ? hyREAL : hyCOMPLEX));
  // Nothing checks the lengths: `values` and `imag` must not hold more entries than the product of
  // `dims`, or the copy runs past the array's data.
  std::copy(values.begin(), values.end(), static_cast<T*>(hyGetData(a.get())));
  std::copy(imag.begin(), imag.end(), static_cast<T*>(hyGetImagData(a.get())));
  return a;
}

// A cell array of `dims` holding `elements`, in order.
inline matrix::array_ptr cell(std::vector<std::size_t> dims, std::vector<matrix::array_ptr> elements) {
  matrix::array_ptr a(hyCreateCellArray(dims.size(), dims.data()));
  // release() gives up each element so that the vector does not free it as well. With fewer
  // elements than cells the rest are never set, which is how a test states an unset cell.
  for (std::size_t i = 0; i < elements.size(); ++i) hySetCell(a.get(), i, elements[i].release());
  return a;
}

// NaN and the infinities get a fixed spelling first. For the rest, to_chars without a precision
// writes the shortest text that reads back as the same double, so 1.0 gives "1" and 0.1 gives
// "0.1". It adds no terminator, so the string ends at result.ptr.
inline std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Inf" : "-Inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

// Going through double prints 8-bit integers as numbers, not characters. A float is widened first,
// so single 0.1 shows as 0.10000000149011612 and expected texts must say so.
template <class T>
std::string element_text(const void* data, std::size_t i) {
  const T value = static_cast<const T*>(data)[i];
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return number_text(static_cast<double>(value));
  }
}

// `data` is passed apart from `a` so that the same function serves the real and the imaginary
// block; `a` supplies only the class.
inline std::string element_of(const hyArray* a, const void* data, std::size_t i) {
  switch (hyGetClassID(a)) {
    case hyDOUBLE_CLASS: return element_text<double>(data, i);
    case hySINGLE_CLASS: return element_text<float>(data, i);
    case hyLOGICAL_CLASS: return element_text<bool>(data, i);
    case hyINT8_CLASS: return element_text<std::int8_t>(data, i);
    case hyUINT8_CLASS: return element_text<std::uint8_t>(data, i);
    case hyINT16_CLASS: return element_text<std::int16_t>(data, i);
    case hyUINT16_CLASS: return element_text<std::uint16_t>(data, i);
    case hyINT32_CLASS: return element_text<std::int32_t>(data, i);
    case hyUINT32_CLASS: return element_text<std::uint32_t>(data, i);
    // 64-bit integers exactly, not through double.
    case hyINT64_CLASS: return std::to_string(static_cast<const std::int64_t*>(data)[i]);
    case hyUINT64_CLASS: return std::to_string(static_cast<const std::uint64_t*>(data)[i]);
    default: return "?";
  }
}

// Recurses into cells and struct fields, where a null pointer is written as "unset". Tests compare
// this text exactly, so a change to a separator or a space alters the expected strings.
inline std::string describe(const hyArray* a) {
  if (a == nullptr) return "unset";
  std::string out = hyGetClassNameOf(hyGetClassID(a));
  out += ' ';
  const std::size_t* dims = hyGetDimensions(a);
  for (std::size_t k = 0; k < hyGetNumberOfDimensions(a); ++k) {
    if (k) out += 'x';
    out += std::to_string(dims[k]);
  }
  const std::size_t n = hyGetNumberOfElements(a);
  switch (hyGetClassID(a)) {
    case hyCHAR_CLASS: {
      std::u16string units(static_cast<const char16_t*>(hyGetData(a)), n);
      std::string text;
      for (char16_t& u : units) {
        if (u == 0) u = u'\u2400';  // stands for a NUL
      }
      fl::i18n::utf16_to_utf8(units.data(), units.size(), text);
      return out + " '" + text + "'";
    }
    case hyCELL_CLASS: {
      out += " {";
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += describe(hyGetCell(a, i));
      }
      return out + "}";
    }
    case hySTRUCT_CLASS: {
      const std::size_t fields = hyGetNumberOfFields(a);
      out += " (";
      for (std::size_t f = 0; f < fields; ++f) {
        if (f) out += ',';
        out += hyGetFieldNameByNumber(a, f);
      }
      out += ") {";
      // Elements are the outer loop here, so all fields of one element stand together: a 1x2
      // struct reads {a=..., b=...; a=..., b=...}.
      for (std::size_t e = 0; e < n; ++e) {
        if (e) out += "; ";
        for (std::size_t f = 0; f < fields; ++f) {
          if (f) out += ", ";
          out += hyGetFieldNameByNumber(a, f);
          out += '=';
          out += describe(hyGetFieldByNumber(a, e, f));
        }
      }
      return out + "}";
    }
    default: break;
  }
  // A complex array is marked once before the list, and each element then joins its two parts with
  // a bar, as in "double 1x2 complex [1|2 3|4]".
  if (hyIsComplex(a)) out += " complex";
  out += " [";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += element_of(a, hyGetData(a), i);
    if (hyIsComplex(a)) out += (std::string("|") + element_of(a, hyGetImagData(a), i));
  }
  return out + "]";
}

}  // namespace veltra_json::testing
