// Owning handles for host arrays: matrix::array_ptr frees its array with
// hyDestroyArray, and matrix::from_veltra adopts a raw array into one. A
// handle is moved, never copied; use it from one thread at a time.
#pragma once

#include <memory>

#include "hyarray/hyArray.hpp"
#include "matrix/detail/hyDestroy_deleter.hpp"

namespace matrix {

// Sole owner of one host array (or empty).
using array_ptr = std::unique_ptr<hyArray, detail::hyDestroy_deleter>;

// Adopts `array`, which the caller owned, into a handle; settles pending
// dimensions on the way, so the array reads like any owned one. A null
// `array` gives an empty handle. `.get()` views it, `.release()` hands it
// back.
array_ptr from_veltra(hyArray* array) noexcept;

}  // namespace matrix
