#pragma once

// Fills one protobuf array message of a response body from a host array.
// All data is copied into the message; the host array is only read.
//
// Ownership: the caller owns both; nothing is kept. Thread safety: any
// thread; several threads may read the same host array at once.

#include "hyarray/hyArray.hpp"
#include "orv.in_veltra.VELTRAArray.pb.h"

namespace orv::matrix_util {

// Fills `out`, new and empty, from `array`, recursing into the elements of
// cells and structs. A null `array` (or unset element) becomes the empty
// double: type DOUBLE, dimension [0, 0], a present kydouble with no values.
// Throws std::invalid_argument "dispatch_on_hyArrayType" for a class that
// has no wire form (function handle, opaque value, object),
// std::invalid_argument "illegal sparse type" for a sparse array that is
// neither double nor logical, and boost::numeric::positive_overflow when one
// packed field, the nested arrays, field names, row indices or column
// starts would exceed 2147483647 entries. After a throw `out` is partly
// filled and should be discarded.
void hyArray_to_VELTRA_Array(orv::in_veltra::VELTRA_Array& out, const hyArray* array);

}  // namespace orv::matrix_util
