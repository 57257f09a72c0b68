/*
 * Settles pending dimensions before the handle takes the array; null skips that step.
 */
#include "matrix/from_veltra.hpp"

namespace matrix {

array_ptr from_veltra(hyArray* array) noexcept {
  if (array != nullptr) array->_complete_opaque_dimensions();
  return array_ptr(array);
}

}  // namespace matrix
