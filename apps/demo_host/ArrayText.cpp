#include "demo_host/ArrayText.hpp"

#include "demo_host/PrintableText.hpp"

#include "hyarray/hyArray.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace kyzor::demo {
namespace {

template <class Float>
void append_float(std::string& out, Float value) {
  // NaN and the infinities are spelled here, so to_chars gets finite values only and does not
  // decide how they look.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "Inf";
  } else {
    // Without a precision, to_chars writes the shortest digits that read back to the same value of
    // that type, so a single 0.1 prints as 0.1. A double needs at most 24 characters. No
    // terminator is written, hence the append up to result.ptr.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
}

template <class T>
void append_number(std::string& out, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    append_float(out, value);
  } else {
    // to_string promotes an int8 or uint8 element to int, so 65 prints as 65; appending it
    // directly would add the character A.
    out += std::to_string(value);
  }
}

// Element `i` of a numeric or logical array, complex parts included.
template <class T>
void append_element(std::string& out, const hyArray* array, std::size_t i) {
  const T* real = static_cast<const T*>(hyGetData(array));
  append_number(out, real[i]);
  if (const T* imag = static_cast<const T*>(hyGetImagData(array)); imag != nullptr && hyIsComplex(array)) {
    const T part = imag[i];
    // A negative part brings its own minus sign. The negated test also puts a plus before NaN: 1
    // with imaginary NaN reads 1+NaNi.
    if (!(part < 0)) out += '+';
    append_number(out, part);
    out += 'i';
  }
}

void append_element(std::string& out, const hyArray* array, std::size_t i) {
  switch (hyGetClassID(array)) {
    case hyDOUBLE_CLASS: return append_element<double>(out, array, i);
    case hySINGLE_CLASS: return append_element<float>(out, array, i);
    case hyINT8_CLASS: return append_element<std::int8_t>(out, array, i);
    case hyUINT8_CLASS: return append_element<std::uint8_t>(out, array, i);
    case hyINT16_CLASS: return append_element<std::int16_t>(out, array, i);
    case hyUINT16_CLASS: return append_element<std::uint16_t>(out, array, i);
    case hyINT32_CLASS: return append_element<std::int32_t>(out, array, i);
    case hyUINT32_CLASS: return append_element<std::uint32_t>(out, array, i);
    case hyINT64_CLASS: return append_element<std::int64_t>(out, array, i);
    case hyUINT64_CLASS: return append_element<std::uint64_t>(out, array, i);
    case hyLOGICAL_CLASS:
      out += static_cast<const hyLogical*>(hyGetData(array))[i] ? "true" : "false";
      return;
    default: out += '?';
  }
}

// UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
void append_utf8(std::string& out, const hyChar* text, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600, written below as the four bytes F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// Writes values while a budget of elements lasts.
class ValueWriter {
 public:
  explicit ValueWriter(std::size_t budget) : left_(budget) {}

  void write(std::string& out, const hyArray* array) {
    out += array_class_and_size(array);
    if (array == nullptr) return;
    const std::size_t count = hyGetNumberOfElements(array);
    const hyClassID id = hyGetClassID(array);
    // Sparse comes before the class tests: a sparse array is numeric or logical too, and the dense
    // path would read count elements where only the stored ones exist.
    if (hyIsSparse(array)) return write_sparse(out, array);
    if (id == hyCHAR_CLASS) return write_char(out, array, count);
    if (id == hyCELL_CLASS) return write_cell(out, array, count);
    if (id == hySTRUCT_CLASS) return write_struct(out, array, count);
    if (!hyIsNumeric(array) && id != hyLOGICAL_CLASS) return;
    // Past this test count is at most left_, so the subtraction cannot wrap. An array too large
    // for the budget spends at most kFirstElements of it, which leaves some for its later
    // siblings.
    if (count > left_) return write_first(out, array, count);
    left_ -= count;
    out += ' ';
    if (count == 1) return append_element(out, array, 0);
    out += '[';
    const std::size_t m = hyGetM(array);
    // Testing m > 1 first also keeps an empty array from dividing by zero. Vectors and arrays of
    // more dimensions take the flat branch, in storage order.
    if (hyGetNumberOfDimensions(array) == 2 && m > 1 && count / m > 1) {
      // Row by row, as the matrix reads.
      const std::size_t n = count / m;
      for (std::size_t r = 0; r < m; ++r) {
        if (r > 0) out += "; ";
        for (std::size_t c = 0; c < n; ++c) {
          if (c > 0) out += ' ';
          // Storage is column-major, so a 2x3 array stored as 1 2 3 4 5 6 prints as [1 3 5; 2 4
          // 6].
          append_element(out, array, r + c * m);
        }
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        append_element(out, array, i);
      }
    }
    out += ']';
  }

 private:
  void write_first(std::string& out, const hyArray* array, std::size_t count) {
    const std::size_t shown = std::min(left_, kFirstElements);
    left_ -= shown;
    out += ", first ";
    out += std::to_string(shown);
    out += " of ";
    out += std::to_string(count);
    out += ':';
    for (std::size_t i = 0; i < shown; ++i) {
      out += ' ';
      append_element(out, array, i);
    }
    out += " ...";
  }

  void write_char(std::string& out, const hyArray* array, std::size_t count) {
    const auto* text = static_cast<const hyChar*>(hyGetData(array));
    const std::size_t m = hyGetM(array);
    if (count == 0 || text == nullptr) return;
    const std::size_t n = count / m;
    const std::size_t shown = std::min(count, std::max<std::size_t>(left_, kFirstElements));
    left_ -= std::min(left_, shown);
    out += ' ';
    std::size_t written = 0;
    for (std::size_t r = 0; r < m && written < shown; ++r) {
      if (r > 0) out += "; ";
      // Column-major storage: row r is every m-th unit.
      std::u16string row;
      for (std::size_t c = 0; c < n && written < shown; ++c, ++written) row += text[r + c * m];
      std::string utf8;
      append_utf8(utf8, row.data(), row.size());
      out += '\'';
      out += printable(utf8);
      out += '\'';
    }
    if (written < count) out += " ...";
  }

  void write_cell(std::string& out, const hyArray* array, std::size_t count) {
    out += " {";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      if (left_ == 0) {
        out += "...";
        break;
      }
      // A cell costs one unit besides what its content spends, so empty cells and deep nesting use
      // up the budget too. With a budget of 2, {5, 'x'} prints as {double 1x1 5, ...}.
      --left_;
      write(out, hyGetCell(array, i));
    }
    out += '}';
  }

  void write_struct(std::string& out, const hyArray* array, std::size_t count) {
    const std::size_t fields = hyGetNumberOfFields(array);
    // Values are written only for a single struct; an empty or larger struct array lists its field
    // names and spends nothing.
    if (count != 1) {
      out += " with fields ";
      for (std::size_t f = 0; f < fields; ++f) {
        if (f > 0) out += ", ";
        out += hyGetFieldNameByNumber(array, f);
      }
      return;
    }
    out += " (";
    for (std::size_t f = 0; f < fields; ++f) {
      if (f > 0) out += ", ";
      if (left_ == 0) {
        out += "...";
        break;
      }
      --left_;
      out += hyGetFieldNameByNumber(array, f);
      out += ": ";
      write(out, hyGetFieldByNumber(array, 0, f));
    }
    out += ')';
  }

  void write_sparse(std::string& out, const hyArray* array) {
    const hyIndex* ir = hyGetIr(array);
    const hyIndex* jc = hyGetJc(array);
    const std::size_t n = hyGetN(array);
    if (ir == nullptr || jc == nullptr) return;
    // jc holds n + 1 offsets: column c owns the stored entries jc[c] up to but not including jc[c
    // + 1], so the last offset is the total.
    const std::size_t stored = jc[n];
    out += ", ";
    out += std::to_string(stored);
    out += " stored";
    std::size_t shown = 0;
    for (std::size_t c = 0; c < n; ++c) {
      for (hyIndex k = jc[c]; k < jc[c + 1]; ++k) {
        if (left_ == 0) {
          out += " ...";
          return;
        }
        --left_;
        out += shown++ == 0 ? ": (" : ", (";
        out += std::to_string(ir[k] + 1);
        out += ',';
        out += std::to_string(c + 1);
        out += ") ";
        // k counts stored entries and indexes both ir and the values. With ir = 0 2 and jc = 0 1 2
        // 2, the positions print one-based as (1,1) and (3,2).
        append_element(out, array, k);
      }
    }
  }

  static constexpr std::size_t kFirstElements = 8;
  // Elements that may still be written; nested writes share it, and each subtraction is guarded
  // against going below zero.
  std::size_t left_;
};

}  // namespace

std::string array_class_and_size(const hyArray* array) {
  if (array == nullptr) return "unset";
  std::string text;
  if (hyIsSparse(array)) text += "sparse ";
  if (hyIsComplex(array)) text += "complex ";
  text += hyGetClassName(array);
  text += ' ';
  const std::size_t n = hyGetNumberOfDimensions(array);
  const std::size_t* dims = hyGetDimensions(array);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += 'x';
    text += std::to_string(dims[i]);
  }
  return text;
}

std::string array_with_values(const hyArray* array, std::size_t max_elements) {
  std::string text;
  ValueWriter(max_elements).write(text, array);
  return text;
}

}  // namespace kyzor::demo
