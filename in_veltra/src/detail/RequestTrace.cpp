/*
 * Reduces an array to its class, shape and flags, and puts bytes into one shared block, written
 * through a raw pointer first and read-only afterwards.
 */
#include "detail/RequestTrace.hpp"

#include "hyarray/hyArray.hpp"

#include <cstring>

namespace orv::in_veltra::detail {

ArraySummary ArraySummary::of(const hyArray* array) {
  ArraySummary summary;
  summary.class_id = hyGetClassID(array);
  const std::size_t* dimensions = hyGetDimensions(array);
  const std::size_t rank = hyGetNumberOfDimensions(array);
  if (rank > 0) summary.rows = dimensions[0];
  if (rank > 1) summary.columns = dimensions[1];
  // A 2x3x4x5 array gives rows 2, columns 3 and more_dimensions {4, 5}.
  if (rank > 2) summary.more_dimensions.assign(dimensions + 2, dimensions + rank);
  summary.complex = hyIsComplex(array);
  summary.sparse = hyIsSparse(array);
  return summary;
}

std::pair<CapturedBytes, char*> CapturedBytes::allocate(std::size_t size) {
  // The bytes start uninitialized, so the caller must fill all `size` of them before view() is
  // read. Size 0 still yields a non-null pointer: an empty capture tests true, a default-made one
  // false.
  std::shared_ptr<char[]> data = std::make_shared_for_overwrite<char[]>(size);
  char* bytes = data.get();
  return {CapturedBytes{std::move(data), size}, bytes};
}

CapturedBytes CapturedBytes::copy_of(std::string_view bytes) {
  auto [captured, room] = allocate(bytes.size());
  std::memcpy(room, bytes.data(), bytes.size());
  return captured;
}

}  // namespace orv::in_veltra::detail
