// Protobuf bodies with one double array of 1M values (8 MB) and of 12.5M
// values (100 MB).
//
// Decoding: the serializer's immediate parse_params (parse, host arrays that
// borrow the parsed storage, callback, teardown) against protobuf's own
// ParseFromArray of the same bytes into a new message, and against a memcpy
// of the payload into a buffer that is reused (the floor). The serializer
// should cost no more than protobuf's parse: the host arrays add no copy.
//
// Encoding: serialize_result and its writer into a reused response buffer
// against copying the values into a new message and serializing that into
// the same kind of reused buffer.
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/variant/get.hpp>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "hyarray/hyArray.hpp"
#include "orv/plugins/protobuf/FEvalSerializerImpl.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"

namespace {

using orv::in_veltra::VELTRA_Array;
using orv::in_veltra::VELTRA_Params;
using orv::in_veltra::VELTRA_Result;
using orv::plugins::api::body_writer_type;
using Serializer =
    orv::plugins::protobuf::FEvalSerializerImpl<orv::plugins::protobuf::VeltraMessages>;

constexpr std::int64_t k8MB = 1'000'000;
constexpr std::int64_t k100MB = 12'500'000;

// The body of a request with one 1-by-n double input.
const std::string& request_body(std::int64_t n) {
  static std::string bodies[2];
  std::string& body = bodies[n == k8MB ? 0 : 1];
  if (body.empty()) {
    VELTRA_Params params;
    params.set_nargout(1);
    VELTRA_Array& a = *params.add_rhs();
    a.set_type(VELTRA_Array::DOUBLE);
    a.add_dimension(1);
    a.add_dimension(static_cast<std::uint64_t>(n));
    auto& values = *a.MutableExtension(VELTRA_Array::kydouble)->mutable_elements();
    values.Reserve(static_cast<int>(n));
    for (std::int64_t i = 0; i < n; ++i) values.Add(0.5 * static_cast<double>(i));
    body = params.SerializeAsString();
  }
  return body;
}

void BM_Decode_ParseParams(benchmark::State& state) {
  const std::string& body = request_body(state.range(0));
  const Serializer serializer;
  std::ostringstream diagnostics;
  for (auto _ : state) {
    const boost::asio::const_buffers_1 buffers(body.data(), body.size());
    orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
    serializer.parse_params(diagnostics, in,
                            [](std::size_t, std::size_t count, const hyArray* const* inputs,
                               const auto&) {
                              benchmark::DoNotOptimize(count);
                              benchmark::DoNotOptimize(hyGetData(inputs[0]));
                            });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_Decode_ProtobufParseFromArray(benchmark::State& state) {
  const std::string& body = request_body(state.range(0));
  for (auto _ : state) {
    VELTRA_Params params;
    const bool ok = params.ParseFromArray(body.data(), static_cast<int>(body.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(params.rhs(0).GetExtension(VELTRA_Array::kydouble).elements().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_Decode_MemcpyIntoReusedBuffer(benchmark::State& state) {
  const std::string& body = request_body(state.range(0));
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)) * sizeof(double));
  for (auto _ : state) {
    std::memcpy(payload.data(), body.data() + (body.size() - payload.size()), payload.size());
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// A 1-by-n double output, and a response buffer reused by every iteration
// (as a server that keeps its buffers would).
struct Output {
  explicit Output(std::int64_t n) : array(hyCreateDoubleMatrix(1, static_cast<std::size_t>(n), hyREAL)) {
    auto* values = static_cast<double*>(hyGetData(array));
    for (std::int64_t i = 0; i < n; ++i) values[i] = 0.25 * static_cast<double>(i);
    response.resize(static_cast<std::size_t>(n) * sizeof(double) + 64);
  }
  ~Output() { hyDestroyArray(array); }
  hyArray* array;
  std::vector<char> response;
};

void BM_Encode_SerializeResult(benchmark::State& state) {
  Output output(state.range(0));
  const Serializer serializer;
  std::ostringstream diagnostics;
  std::size_t size = 0;
  for (auto _ : state) {
    serializer.serialize_result(
        diagnostics, 1, &output.array,
        [&](std::size_t body_size, const orv::worker_protocol::maybe<body_writer_type>& m) {
          size = body_size;
          const boost::asio::mutable_buffers_1 buffers(output.response.data(), body_size);
          orv::util::protobuf::io::BuffersZeroCopyOutputStream<boost::asio::mutable_buffers_1>
              out(buffers);
          boost::get<body_writer_type>(m)(&out);
        },
        nullptr);
    benchmark::DoNotOptimize(output.response.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_Encode_CopyIntoMessageAndSerialize(benchmark::State& state) {
  Output output(state.range(0));
  const auto n = static_cast<int>(state.range(0));
  const auto* values = static_cast<const double*>(hyGetData(output.array));
  std::size_t size = 0;
  for (auto _ : state) {
    VELTRA_Result result;
    VELTRA_Array& a = *result.add_lhs();
    a.set_type(VELTRA_Array::DOUBLE);
    a.add_dimension(1);
    a.add_dimension(static_cast<std::uint64_t>(n));
    auto& elements = *a.MutableExtension(VELTRA_Array::kydouble)->mutable_elements();
    elements.Reserve(n);
    elements.Add(values, values + n);
    size = result.ByteSizeLong();
    const bool ok = result.SerializeToArray(output.response.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

#define KYZOR_PROTOBUF_BENCH(name) \
  BENCHMARK(name)->Arg(k8MB)->Arg(k100MB)->Unit(benchmark::kMillisecond)->UseRealTime()
KYZOR_PROTOBUF_BENCH(BM_Decode_ParseParams);
KYZOR_PROTOBUF_BENCH(BM_Decode_ProtobufParseFromArray);
KYZOR_PROTOBUF_BENCH(BM_Decode_MemcpyIntoReusedBuffer);
KYZOR_PROTOBUF_BENCH(BM_Encode_SerializeResult);
KYZOR_PROTOBUF_BENCH(BM_Encode_CopyIntoMessageAndSerialize);
#undef KYZOR_PROTOBUF_BENCH

}  // namespace
