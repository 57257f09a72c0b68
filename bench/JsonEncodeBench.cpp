// Writing host arrays as JSON text (write_json_text, as the serializer
// writes results) against RapidJSON's Writer emitting the same structure and a bare
// std::to_chars loop over the same numbers; and one whole JSON call through
// the serializer (read the body, convert the input, write the result of
// returning it) against RapidJSON's full-precision parse of the same body
// plus a Writer pass over its DOM. All run one after the other, in one
// process.
//
// Every written text is read back once, outside the timed loop, with
// std::from_chars: each number must have the bits of the one written.
//
//   build-json-rel/bench/kyzor_json_encode_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/variant/get.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hyarray/hyArray.hpp"
#include "json/serialize.hpp"
#include "matrix/from_veltra.hpp"
#include "orv/plugins/json/FEvalSerializerImpl.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"
#include "veltrajson/frontend/hyArray_to_json.hpp"

namespace {

using veltra_json::NanInfFormat;
using veltra_json::OutputMode;

// ------------------------------------------------------------------ inputs

std::vector<double> random_doubles(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> v(n);
  for (double& d : v) d = uniform(random);
  return v;
}

struct Input {
  std::string name;
  std::size_t m, n;
  std::vector<double> column_major;  // the array's data
  std::vector<double> text_order;    // the numbers as the small form lists them
  matrix::array_ptr array;
};

Input make_input(std::string name, std::size_t m, std::size_t n, std::uint64_t seed) {
  Input in{std::move(name), m, n, random_doubles(m * n, seed), {}, nullptr};
  in.array.reset(hyCreateDoubleMatrix(m, n, hyREAL));
  std::memcpy(hyGetData(in.array.get()), in.column_major.data(), m * n * sizeof(double));
  // The small form of a column is one flat array; of a matrix, its rows.
  in.text_order.reserve(m * n);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) in.text_order.push_back(in.column_major[i + j * m]);
  }
  return in;
}

std::vector<Input>& inputs() {
  static std::vector<Input> all = [] {
    std::vector<Input> v;
    v.push_back(make_input("MillionDoubles", 1000000, 1, 11));
    v.push_back(make_input("Matrix1000x1000", 1000, 1000, 12));
    return v;
  }();
  return all;
}

// The numbers the text holds in the order of the data it writes: for the
// small form the text order; for the large form the column-major data, then
// "kysize" (the large form's keys are written sorted: kydata, kysize,
// kytype).
std::vector<double> expected_numbers(const Input& in, OutputMode mode) {
  if (mode == OutputMode::small) return in.text_order;
  std::vector<double> v = in.column_major;
  v.push_back(static_cast<double>(in.m));
  v.push_back(static_cast<double>(in.n));
  return v;
}

// Every number of a JSON text, in text order, read with std::from_chars.
// The texts hold no strings with digits in them except "kytype":"double".
std::vector<double> numbers_in(const std::string& text) {
  std::vector<double> out;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      double d = 0;
      const auto r = std::from_chars(p, end, d);
      if (r.ec != std::errc()) return {};
      out.push_back(d);
      p = r.ptr;
    } else {
      ++p;
    }
  }
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// ----------------------------------------------------------------- writers

std::string write_ours(const Input& in, OutputMode mode) {
  std::string text;
  json::TextWriter out(text);
  veltra_json::write_json_text(in.array.get(), mode, NanInfFormat::string, out);
  out.flush();
  return text;
}

template <class Writer>
void rapidjson_data(Writer& w, const Input& in, OutputMode mode) {
  if (mode == OutputMode::large) {
    w.StartArray();
    for (double d : in.column_major) w.Double(d);
    w.EndArray();
    return;
  }
  if (in.n == 1) {
    w.StartArray();
    for (double d : in.column_major) w.Double(d);
    w.EndArray();
    return;
  }
  w.StartArray();
  for (std::size_t i = 0; i < in.m; ++i) {
    w.StartArray();
    for (std::size_t j = 0; j < in.n; ++j) w.Double(in.column_major[i + j * in.m]);
    w.EndArray();
  }
  w.EndArray();
}

std::string write_rapidjson(const Input& in, OutputMode mode) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  if (mode == OutputMode::small) {
    rapidjson_data(w, in, mode);
  } else {
    w.StartObject();
    w.Key("kydata");
    rapidjson_data(w, in, mode);
    w.Key("kysize");
    w.StartArray();
    w.Uint64(in.m);
    w.Uint64(in.n);
    w.EndArray();
    w.Key("kytype");
    w.String("double");
    w.EndObject();
  }
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The bare loop: the numbers in text order, comma-separated, into a buffer
// sized once.
std::string write_to_chars(const Input& in) {
  std::string out(in.text_order.size() * 25 + 2, '\0');
  char* p = out.data();
  char* const end = p + out.size();
  *p++ = '[';
  for (double d : in.text_order) {
    p = std::to_chars(p, end, d).ptr;
    *p++ = ',';
  }
  p[-1] = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

void report(benchmark::State& state, std::size_t numbers, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["time_per_number"] = benchmark::Counter(
      static_cast<double>(numbers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Ours(benchmark::State& state, std::size_t which, OutputMode mode) {
  const Input& in = inputs()[which];
  const std::string text = write_ours(in, mode);
  if (!same_bits(numbers_in(text), expected_numbers(in, mode))) {
    return state.SkipWithError("numbers do not read back");
  }
  for (auto _ : state) {
    std::string out = write_ours(in, mode);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in.column_major.size(), text.size());
}

void BM_RapidJson(benchmark::State& state, std::size_t which, OutputMode mode) {
  const Input& in = inputs()[which];
  const std::string text = write_rapidjson(in, mode);
  if (!same_bits(numbers_in(text), expected_numbers(in, mode))) {
    return state.SkipWithError("numbers do not read back");
  }
  for (auto _ : state) {
    std::string out = write_rapidjson(in, mode);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in.column_major.size(), text.size());
}

void BM_ToChars(benchmark::State& state, std::size_t which) {
  const Input& in = inputs()[which];
  const std::string text = write_to_chars(in);
  if (!same_bits(numbers_in(text), in.text_order)) return state.SkipWithError("numbers do not read back");
  for (auto _ : state) {
    std::string out = write_to_chars(in);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in.column_major.size(), text.size());
}

// -------------------------------------------------------------- whole call

const std::string& call_body() {
  static const std::string body = [] {
    const Input& in = inputs()[1];
    std::string data = write_to_chars(in);  // flat list of the rows' numbers
    // Rebuild it as rows.
    std::string rows = "[";
    const char* p = data.data() + 1;
    for (std::size_t i = 0; i < in.m; ++i) {
      rows += i ? ",[" : "[";
      for (std::size_t j = 0; j < in.n; ++j) {
        const char* q = p;
        while (*q != ',' && *q != ']') ++q;
        if (j) rows += ',';
        rows.append(p, q);
        p = q + 1;
      }
      rows += ']';
    }
    rows += ']';
    return R"({"nargout":1,"outputFormat":{"mode":"small"},"rhs":[)" + rows + "]}";
  }();
  return body;
}

// Reads the body, converts its input and writes the result of returning it,
// as a call that echoes its argument: the text the client would receive.
std::string call_ours(const orv::plugins::json::FEvalSerializerImpl& serializer, const std::string& body) {
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1> in(buffers);
  std::ostringstream diagnostics;
  std::string response;
  serializer.parse_params(
      diagnostics, in,
      [&](std::size_t nargout, std::size_t, const hyArray* const* inputs,
          const boost::shared_ptr<orv::plugins::api::FEvalSerializerContext>& context) {
        serializer.serialize_result(
            diagnostics, nargout, const_cast<hyArray* const*>(inputs),
            [&](std::size_t size,
                const orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>& m) {
              const auto* writer = boost::get<orv::plugins::api::body_writer_type>(&m);
              if (writer == nullptr) return;
              response.resize(size);
              const boost::asio::mutable_buffers_1 out(response.data(), response.size());
              orv::util::protobuf::io::BuffersZeroCopyOutputStream<boost::asio::mutable_buffers_1>
                  stream(out);
              (*writer)(&stream);
            },
            context.get());
      });
  return response;
}

std::string call_rapidjson(const std::string& body) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(body.data(), body.size());
  if (document.HasParseError()) return {};
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  document.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_CallOurs(benchmark::State& state) {
  const orv::plugins::json::FEvalSerializerImpl serializer;
  const std::string& body = call_body();
  const std::string text = call_ours(serializer, body);
  if (!same_bits(numbers_in(text), inputs()[1].text_order)) {
    return state.SkipWithError("numbers do not read back");
  }
  for (auto _ : state) {
    std::string out = call_ours(serializer, body);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, inputs()[1].text_order.size(), body.size());
}

void BM_CallRapidJson(benchmark::State& state) {
  const std::string& body = call_body();
  std::vector<double> expected = {1};  // "nargout"
  expected.insert(expected.end(), inputs()[1].text_order.begin(), inputs()[1].text_order.end());
  const std::string text = call_rapidjson(body);
  if (!same_bits(numbers_in(text), expected)) return state.SkipWithError("numbers do not read back");
  for (auto _ : state) {
    std::string out = call_rapidjson(body);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, inputs()[1].text_order.size(), body.size());
}

const bool registered = [] {
  const char* names[] = {"MillionDoubles", "Matrix1000x1000"};
  const std::pair<OutputMode, const char*> modes[] = {{OutputMode::small, "Small"},
                                                      {OutputMode::large, "Large"}};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    for (const auto& [mode, mode_name] : modes) {
      const std::string suffix = std::string(names[i]) + mode_name;
      benchmark::RegisterBenchmark(("Ours/" + suffix).c_str(), BM_Ours, i, mode)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("RapidJsonWriter/" + suffix).c_str(), BM_RapidJson, i, mode)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark((std::string("BareToChars/") + names[i]).c_str(), BM_ToChars, i)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("WholeCall/Ours/Matrix1000x1000Small", BM_CallOurs)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WholeCall/RapidJsonParseAndWrite/Matrix1000x1000Small",
                               BM_CallRapidJson)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
