#pragma once

// Turns one protobuf array message of a request body into a new host array.
//
// Numeric and logical payloads whose wire type has the host's element width
// (uint8, int8, uint32, int32, uint64, int64, single, double, logical) are
// not copied: the top-level host array borrows the message's packed storage
// and only reads it. Every other payload, and every element of a cell or
// struct, is copied into storage the host array owns.
//
// Ownership: the caller owns the returned array and destroys it with
// hyDestroyArray. An array that borrows (hyIsDataBorrowed) is valid only
// while `array` lives, unchanged, and must not be stored in a cell or struct.
// Thread safety: any thread that may create host arrays; the message is
// only read, so several threads may convert the same message at once.

#include "hyarray/hyArray.hpp"
#include "orv.in_veltra.VELTRAArray.pb.h"

namespace orv::matrix_util {

// Converts `array` (and, for cells and structs, its nested arrays) into a
// new host array with scope 0. The element count is the product of the
// `dimension` entries (no entries: one element, a 1x1 array); every value,
// nested-array, `ir` and `jc` count is checked against it before anything
// of that size is created, so the claimed dimensions never cause an
// allocation the message does not back.
// Throws std::invalid_argument:
// - "src and dst size mismatch": a count differs from what the dimensions
//   (or the sparse value count) require, or the product of the nonzero
//   dimensions (rows times columns for a sparse array) does not fit 64 bits;
// - "sparse rank must be 2", "illegal sparse type", "apply" (a `type`
//   outside the enum);
// - "sparse index out of range": a row index not below the row count, or
//   column starts that do not begin at 0, decrease, or end elsewhere than
//   at the stored value count;
// - "duplicate field name": a struct names a field twice;
// - "Input exceeds the memory budget of the request": the calling thread's
//   orv::util::memory::InputBudget cannot take an array that would be
//   created or copied (checked before it is; borrowed data is not charged).
// Throws std::bad_alloc when the host cannot create an array or a copy.
// Nothing created for `array` survives a throw. A failure records on the
// calling thread's orv::util::text::FailurePath where inside `array` it is
// (".cell.elements[1].kydouble.elements") and, for a count, what was needed.
hyArray* VELTRA_Array_to_hyArray(const orv::in_veltra::VELTRA_Array& array);

}  // namespace orv::matrix_util
