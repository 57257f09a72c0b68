/*
 * Builds the text for an unsupported array or class id and ends each call by throwing: functions
 * given an array throw array_refused with that array, those given only ids throw
 * std::invalid_argument.
 */
#include "matrix/detail/reject.hpp"

#include <stdexcept>
#include <string>

namespace matrix::detail {

// A 2-by-3 sparse array of class name "double" with reason "r" gives "Unsupported array shape: 2x3
// sparse double: r"; an empty reason leaves out the last colon.
void rejectArrayShape(const hyArray* array, std::string_view reason) {
  std::string text = "Unsupported array shape: ";
  if (array == nullptr) {
    text += "null array";
  } else {
    const std::size_t* dims = hyGetDimensions(array);
    for (std::size_t i = 0; i < hyGetNumberOfDimensions(array); ++i) {
      if (i > 0) text += 'x';
      text += std::to_string(dims[i]);
    }
    if (hyIsSparse(array)) text += " sparse";
    if (hyIsComplex(array)) text += " complex";
    text += ' ';
    text += hyGetClassName(array);
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  throw array_refused(text, array);
}

void rejectClassId(hyClassID class_id) {
  throw std::invalid_argument(std::string("Unsupported array class: ") +
                              hyGetClassNameOf(class_id));
}

void rejectClassId(hyClassID found, hyClassID expected) {
  throw std::invalid_argument(std::string("Unsupported array class: ") + hyGetClassNameOf(found) +
                              " where " + hyGetClassNameOf(expected) + " was expected");
}

// Same wording as the two-id rejectClassId, but the found class is read from the array.
void rejectArrayClass(const hyArray* array, hyClassID expected) {
  throw array_refused(std::string("Unsupported array class: ") + hyGetClassNameOf(hyGetClassID(array)) + " where " +
                          hyGetClassNameOf(expected) + " was expected",
                      array);
}

// Prints the number itself, with no class name lookup.
void rejectInvalidClassId(int class_id) {
  throw std::invalid_argument("Invalid array class id: " + std::to_string(class_id));
}

}  // namespace matrix::detail
