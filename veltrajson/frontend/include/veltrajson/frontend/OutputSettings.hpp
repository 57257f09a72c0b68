// The two output settings of a JSON request, which choose the forms that
// host arrays are written in: the mode (small forms where they exist, or the
// large form always) and the notation of NaN and the infinities in large-form
// data. The JSON serializer's request context holds one of each; they are
// plain values that any thread may copy.
#pragma once

#include <cstdint>

namespace veltra_json {

// Which forms the writer chooses: `large` writes every array as a large form
// ({"kydata", "kysize", "kytype"}); `small` writes doubles, logicals, char
// rows and 1-by-1 structs in their natural JSON notation where they have one.
enum class OutputMode : std::int32_t {
  large = 0,
  small = 1,
};

// How NaN, +Inf and -Inf of double and single elements appear in large-form
// data: as the strings "NaN", "Inf", "-Inf", or as objects {"kydata": "NaN"}
// and so on. Small forms always use the objects.
enum class NanInfFormat : std::int32_t {
  string = 0,
  object = 1,
};

}  // namespace veltra_json
