// A serialized copy of a call's argument (or output) arrays: a flat byte
// form that the host command queue uses when it runs a call from
// serialized arguments, as a host that runs calls in another process does.
// The form is private to this queue; it is read back only by
// deserializeHyArrays of the same build.
//
// Ownership: the serialized value owns its bytes and nothing else; the
// arrays read back belong to the caller. Thread safety: none needed; both
// functions only read their input, and any thread may call them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"

namespace cmddistributor::detail {

// The serialized form of a list of host arrays (null entries included).
struct SerializedHyArrays {
  // The type's name, as refusals of this form report it.
  static constexpr const char* type_name = "cmddistributor::detail::SerializedHyArrays";

  std::vector<std::byte> bytes;
};

// Writes every array of `arrays` in order, with its class, shape, data and
// elements; a null entry is kept as null. Borrowed data is copied.
// Throws: std::bad_alloc.
SerializedHyArrays serializeHyArrays(std::span<const hyArray* const> arrays);

// Reads back the arrays written by serializeHyArrays, in order; the caller
// owns them.
// Throws: std::invalid_argument when the bytes are not such a form (wrong
// header, truncated, inconsistent, nested deeper than 256 levels);
// std::bad_alloc when an array cannot be created.
std::vector<matrix::array_ptr> deserializeHyArrays(const SerializedHyArrays& serialized);

}  // namespace cmddistributor::detail
