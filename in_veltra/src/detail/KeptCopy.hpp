// A copy of a host array that may outlive it: it shares the array's data
// (the host frees a shared block with its last holder) and copies only what
// the array borrows, which goes with its lender. Sharing instead of copying
// keeps the call's copies of a request's inputs at the size of their
// headers. Like any holder of shared data, a copy must not be written into
// while others hold the block; what listeners are handed, which they may
// write into, is therefore copied deep instead.
//
// Header only; any thread where host arrays may be made.
#pragma once

#include "hyarray/hyArray.hpp"

#include <cstddef>
#include <vector>

namespace orv::in_veltra::detail {

// True when `array` or any array inside it borrows its data.
inline bool borrows_data(const hyArray* array) {
  const hyClassID id = hyGetClassID(array);
  if (id != hyCELL_CLASS && id != hySTRUCT_CLASS) return hyIsDataBorrowed(array);
  std::vector<const hyArray*> pending{array};
  while (!pending.empty()) {
    const hyArray* a = pending.back();
    pending.pop_back();
    if (hyIsDataBorrowed(a)) return true;
    const hyClassID id = hyGetClassID(a);
    if (id != hyCELL_CLASS && id != hySTRUCT_CLASS) continue;
    const std::size_t slots = a->get_number_of_contained_elements();
    for (std::size_t i = 0; i < slots; ++i) {
      if (const hyArray* element = hyGetCell(a, i)) pending.push_back(element);
    }
  }
  return false;
}

// The copy described above; null when memory runs out.
// Throws: std::bad_alloc (the walk over a cell or struct).
inline hyArray* kept_copy(const hyArray* array) {
  return borrows_data(array) ? hyDuplicateArray(array) : hyCreateSharedDataCopy(array);
}

}  // namespace orv::in_veltra::detail
