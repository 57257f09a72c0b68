// Creating and filling host arrays against a std::vector of the same size:
// the host array should cost no more than the plain buffer it wraps.
#include "hyarray/hyArray.hpp"
#include "matrix/typed_array.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_HostArrayCreateAndFill(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    hyArray* a = hyCreateDoubleMatrix(n, 1, hyREAL);
    matrix::typed_array<double> view(a);
    for (std::size_t i = 0; i < n; ++i) view[i] = static_cast<double>(i);
    benchmark::DoNotOptimize(view.data().data());
    hyDestroyArray(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(double)));
}

void BM_VectorCreateAndFill(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(double)));
}

BENCHMARK(BM_HostArrayCreateAndFill)->Arg(16)->Arg(1 << 20);
BENCHMARK(BM_VectorCreateAndFill)->Arg(16)->Arg(1 << 20);

}  // namespace
