// Host functions in a library of their own, served by the demo host as the
// component "geometry" (kyzor_demo_host --library libgeometry.so):
//   norm(x)  the Euclidean norm of a real double array
//   unit(x)  x divided by its norm; a host error for an array of zeros
#include "kyzor/FunctionLibrary.hpp"

#include "matrix/typed_array.hpp"

#include <cmath>
#include <new>

namespace {

using veltra::host::HostCall;

double euclidean_norm(const matrix::typed_array<const double>& x) {
  double sum = 0;
  for (const double v : x) sum += v * v;
  return std::sqrt(sum);
}

HostCall::Outputs norm(HostCall& call) {
  const matrix::typed_array<const double> x(call.input(0));  // refuses other classes
  HostCall::Outputs out;
  out.push_back(matrix::from_veltra(hyCreateDoubleScalar(euclidean_norm(x))));
  if (!out[0]) throw std::bad_alloc();
  return out;
}

HostCall::Outputs unit(HostCall& call) {
  const matrix::typed_array<const double> x(call.input(0));
  const double length = euclidean_norm(x);
  if (length == 0) veltra::host::host_error("geometry:unit:zero", "An array of zeros has no direction.");
  HostCall::Outputs out;
  out.push_back(matrix::from_veltra(hyCreateNumericArray(x.dims().size(), x.dims().data(), hyDOUBLE_CLASS, hyREAL)));
  if (!out[0]) throw std::bad_alloc();
  matrix::typed_array<double> y(out[0].get());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] / length;
  return out;
}

}  // namespace

KYZOR_FUNCTION_LIBRARY(KYZOR_FUNCTION(norm), KYZOR_FUNCTION(unit))
