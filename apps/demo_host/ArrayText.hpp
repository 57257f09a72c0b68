// How the demo host writes host arrays for its user: by class and size
// ("double 2x3"), and with their values, in full when they are small and by
// their first elements when they are large.
//
// Plain functions of the arrays they are given; any thread, one array read
// by one thread at a time (host arrays allow concurrent reads).
#pragma once

#include <cstddef>
#include <string>

class hyArray;

namespace kyzor::demo {

// "double 2x3", "sparse double 3x3", "complex single 1x1", "char 1x5";
// "unset" for a null array.
std::string array_class_and_size(const hyArray* array);

// The array with its values, for example "double 1x3 [1 2 3]",
// "char 1x2 'hi'", "logical 1x1 true", "cell 1x2 {double 1x1 5, char 1x1 'x'}",
// "struct 1x1 (a: double 1x1 1)". An array of more than `max_elements`
// elements (nested ones count toward the total) shows its first elements
// and "...".
std::string array_with_values(const hyArray* array, std::size_t max_elements);

}  // namespace kyzor::demo
