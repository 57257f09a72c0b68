/*
 * Argument checks in front of the hyCreate* and hyDuplicateArray calls. The rows-and-columns form
 * builds a two-entry dimension list and goes through create_numeric, so both forms refuse the same
 * reserved arguments.
 */
#include "matrix/detail/create.hpp"

namespace matrix::detail {

hyArray* create_numeric(std::size_t ndim, const std::size_t* dims, hyClassID class_id,
                        hyComplexity complexity, int reserved_flags,
                        void* reserved_memory) noexcept {
  if (reserved_flags != 0 || reserved_memory != nullptr) return nullptr;
  return hyCreateNumericArray(ndim, dims, class_id, complexity);
}

hyArray* create_numeric_matrix(std::size_t m, std::size_t n, hyClassID class_id,
                               hyComplexity complexity, int reserved_flags,
                               void* reserved_memory) noexcept {
  const std::size_t dims[2] = {m, n};
  return create_numeric(2, dims, class_id, complexity, reserved_flags, reserved_memory);
}

hyArray* create_sparse_numeric(std::size_t m, std::size_t n, std::size_t nzmax,
                               hyClassID class_id, hyComplexity complexity) noexcept {
  // A double passes its complexity on. A logical is accepted only as hyREAL, because
  // hyCreateSparseLogicalMatrix has no complexity parameter; everything else falls through to
  // null.
  if (class_id == hyDOUBLE_CLASS) return hyCreateSparse(m, n, nzmax, complexity);
  if (class_id == hyLOGICAL_CLASS && complexity == hyREAL) {
    return hyCreateSparseLogicalMatrix(m, n, nzmax);
  }
  return nullptr;
}

hyArray* deep_copy(const hyArray* array) noexcept { return hyDuplicateArray(array); }

}  // namespace matrix::detail
