// The whole typed-view layer over host arrays in one include: typed views,
// owning handles, text, creation helpers, deleter and refusals.
#pragma once

#include "hyarray/hyArray.hpp"
#include "matrix/detail/create.hpp"
#include "matrix/detail/hyDestroy_deleter.hpp"
#include "matrix/detail/reject.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/get_string.hpp"
#include "matrix/typed_array.hpp"
