/*
 * Checks class and storage before touching the data, then hands the code units and their count to
 * the converter.
 */
#include "matrix/get_string.hpp"

#include "matrix/detail/reject.hpp"

namespace matrix {

std::string get_string(const hyArray* array, const fl::i18n::codecvt_ustring_to_string& converter) {
  if (array == nullptr) detail::rejectArrayShape(nullptr, "no text to read");
  if (hyGetClassID(array) != hyCHAR_CLASS) detail::rejectClassId(hyGetClassID(array), hyCHAR_CLASS);
  if (hyIsSparse(array)) detail::rejectArrayShape(array, "no text in a sparse array");
  const std::size_t count = hyGetNumberOfElements(array);
  // An empty array returns here, so its data pointer is never passed on.
  if (count == 0) return std::string();
  return converter.convert(static_cast<const hyChar*>(hyGetData(array)), count);
}

}  // namespace matrix
