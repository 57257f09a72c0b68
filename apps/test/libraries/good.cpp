// A function library as a user writes one: two functions, one of which
// throws a C++ exception of its own.
#include "kyzor/FunctionLibrary.hpp"

#include "matrix/typed_array.hpp"

#include <new>
#include <stdexcept>

namespace {

using veltra::host::HostCall;

HostCall::Outputs twice(HostCall& call) {
  const matrix::typed_array<const double> x(call.input(0));
  matrix::array_ptr y = matrix::from_veltra(hyCreateDoubleMatrix(x.rows(), x.cols(), hyREAL));
  if (!y) throw std::bad_alloc();
  matrix::typed_array<double> out(y.get());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = 2 * x[i];
  HostCall::Outputs outputs;
  outputs.push_back(std::move(y));
  return outputs;
}

struct LibraryFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

HostCall::Outputs boom(HostCall&) { throw LibraryFault("boom from the library"); }

}  // namespace

KYZOR_FUNCTION_LIBRARY(KYZOR_FUNCTION(twice), KYZOR_FUNCTION(boom))
