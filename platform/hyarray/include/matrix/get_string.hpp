// Text of a host char array as UTF-8. Any thread may call it on an array it
// may read.
#pragma once

#include <string>

#include "fl/i18n/codecvt.hpp"
#include "hyarray/hyArray.hpp"

namespace matrix {

// All code units of the char array `array` in storage order, whatever its
// shape, converted by `converter`.
// Throws: std::invalid_argument (through the reject operations) for a null,
// non-char or sparse array; std::bad_alloc.
std::string get_string(const hyArray* array, const fl::i18n::codecvt_ustring_to_string& converter);

}  // namespace matrix
