// The demo host's functions, written as a VELTRA user would write them with
// the host runtime and the host array library. register_demo_functions adds
// them to a runtime; demo_function_names lists those a client may call
// through the "demo" component (helpers they call are not listed).
//
//   echo        its first nargout inputs, unchanged
//   add         element-wise sum of two double arrays (a scalar broadcasts)
//   magic       the n-by-n magic square
//   fail        a host error "demo:failure" two frames deep
//   slow        waits the given seconds (honouring a cancel, unless its
//               second input is true), returns them
//   types       one array of every class with a wire form (order below)
//   handle      a function handle, which has no wire form
//   sparse_eye  the n-by-n sparse identity
//   nothing     no outputs
//   fault       misbehaves on purpose: "bad_alloc", "runtime_error",
//               "not_std" (throws a non-std type), "null" (unset output),
//               "fewer" (fewer outputs than asked)
//   cwd, search_path  the host's working directory and search path, for
//               the "demo_paths" component
//
// types returns, in this order: int8, uint8, int16, uint16, int32, uint32,
// int64, uint64, single, double, complex double, logical, char, cell,
// struct, sparse double, sparse logical.
#pragma once

#include "veltra/host/HostRuntime.hpp"

#include <string>
#include <vector>

namespace kyzor::demo {

void register_demo_functions(veltra::host::HostRuntime& runtime);

std::vector<std::string> demo_function_names();
std::vector<std::string> demo_paths_function_names();

}  // namespace kyzor::demo
