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
//
// A whole call of a 1000-by-1000 double matrix in each format: the
// serializer reads the request into host arrays, the callee duplicates the
// input (as the host function call does), and the duplicate is written as
// the response into a reused buffer; protobuf against JSON.
//
// The serializer's messages take blocks of 32 MiB and more from huge-page
// mappings (orv/plugins/protobuf/detail/MessageArena.hpp), so the 100 MB
// rows show what that saves over protobuf's parse and serialize, whose fresh
// heap buffers are bound by 4 KiB page faults.
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/variant/get.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "hyarray/hyArray.hpp"
#include "matrix/detail/hyDestroy_deleter.hpp"
#include "orv/plugins/json/FEvalSerializerImpl.hpp"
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

// ------------------------------------------------- a whole call, two formats

constexpr std::size_t kSide = 1000;

// The matrix's values: uniform in [0, 1), most needing 17 digits in JSON.
const std::vector<double>& call_values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> v(kSide * kSide);
    for (double& x : v) x = uniform(random);
    return v;
  }();
  return values;
}

const std::string& protobuf_call_body() {
  static const std::string body = [] {
    VELTRA_Params params;
    params.set_nargout(1);
    VELTRA_Array& a = *params.add_rhs();
    a.set_type(VELTRA_Array::DOUBLE);
    a.add_dimension(kSide);
    a.add_dimension(kSide);
    const std::vector<double>& v = call_values();
    a.MutableExtension(VELTRA_Array::kydouble)->mutable_elements()->Add(v.begin(), v.end());
    return params.SerializeAsString();
  }();
  return body;
}

// The large form, each value in its shortest text that reads back exactly.
const std::string& json_call_body() {
  static const std::string body = [] {
    std::string text = R"({"nargout":1,"rhs":[{"kytype":"double","kysize":[1000,1000],"kydata":[)";
    char number[32];
    bool first = true;
    for (const double x : call_values()) {
      if (!first) text += ',';
      first = false;
      text.append(number, std::to_chars(number, number + sizeof number, x).ptr);
    }
    text += "]}]}";
    return text;
  }();
  return body;
}

// One call through `serializer`: read `body`, duplicate the input, write the
// duplicate as the response into `response` (grown once, then reused).
// Returns the response's size.
std::size_t one_call(const orv::plugins::api::FEvalSerializer& serializer, const std::string& body,
              std::vector<char>& response) {
  std::ostringstream diagnostics;
  using Owned = std::unique_ptr<hyArray, matrix::detail::hyDestroy_deleter>;
  Owned output;
  boost::shared_ptr<orv::plugins::api::FEvalSerializerContext> context;
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
  serializer.parse_params(
      diagnostics, in,
      [&](std::size_t, std::size_t, const hyArray* const* inputs,
          const boost::shared_ptr<orv::plugins::api::FEvalSerializerContext>& c) {
        output.reset(hyDuplicateArray(inputs[0]));
        context = c;
      });
  hyArray* outputs[] = {output.get()};
  std::size_t response_size = 0;
  serializer.serialize_result(
      diagnostics, 1, outputs,
      [&](std::size_t size, const orv::worker_protocol::maybe<body_writer_type>& m) {
        response_size = size;
        if (response.size() < size) response.resize(size);
        const boost::asio::mutable_buffers_1 out_buffers(response.data(), size);
        orv::util::protobuf::io::BuffersZeroCopyOutputStream<boost::asio::mutable_buffers_1> out(
            out_buffers);
        boost::get<body_writer_type>(m)(&out);
      },
      context.get());
  benchmark::DoNotOptimize(response.data());
  return response_size;
}

void BM_Call1000x1000_Protobuf(benchmark::State& state) {
  const std::string& body = protobuf_call_body();
  const Serializer serializer;
  std::vector<char> response;
  std::size_t response_size = 0;
  for (auto _ : state) response_size = one_call(serializer, body, response);
  state.counters["request_bytes"] = static_cast<double>(body.size());
  state.counters["response_bytes"] = static_cast<double>(response_size);
}
BENCHMARK(BM_Call1000x1000_Protobuf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Call1000x1000_Json(benchmark::State& state) {
  const std::string& body = json_call_body();
  const orv::plugins::json::FEvalSerializerImpl serializer;
  std::vector<char> response;
  std::size_t response_size = 0;
  for (auto _ : state) response_size = one_call(serializer, body, response);
  state.counters["request_bytes"] = static_cast<double>(body.size());
  state.counters["response_bytes"] = static_cast<double>(response_size);
}
BENCHMARK(BM_Call1000x1000_Json)->Unit(benchmark::kMillisecond)->UseRealTime();

#define KYZOR_PROTOBUF_BENCH(name) \
  BENCHMARK(name)->Arg(k8MB)->Arg(k100MB)->Unit(benchmark::kMillisecond)->UseRealTime()
KYZOR_PROTOBUF_BENCH(BM_Decode_ParseParams);
KYZOR_PROTOBUF_BENCH(BM_Decode_ProtobufParseFromArray);
KYZOR_PROTOBUF_BENCH(BM_Decode_MemcpyIntoReusedBuffer);
KYZOR_PROTOBUF_BENCH(BM_Encode_SerializeResult);
KYZOR_PROTOBUF_BENCH(BM_Encode_CopyIntoMessageAndSerialize);
#undef KYZOR_PROTOBUF_BENCH

}  // namespace
