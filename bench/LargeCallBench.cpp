// Large-array calls end to end: a 100 MiB protobuf call and a 1000x1000
// JSON call of "echo" through the running demo host, against the reference
// server (bench/ReferenceServer.cpp, --echo) answering the same bytes, and
// against RapidJSON parsing (full precision) and writing the same JSON text
// in this process. Throughput counts the request body's bytes.
//
// The servers run outside this program (scripts/bench-load.sh starts them);
// their loopback ports, and optionally their process ids, come from
//   KYZOR_BENCH_OURS_PORT, KYZOR_BENCH_REFERENCE_PORT,
//   KYZOR_BENCH_OURS_PID,  KYZOR_BENCH_REFERENCE_PID,
// and for a second demo host that has request listeners subscribed (which
// are handed their own copies of each call's inputs and outputs) from
//   KYZOR_BENCH_LISTENING_PORT, KYZOR_BENCH_LISTENING_PID.
// A benchmark whose port is not set is skipped. With a process id, the
// benchmark also reports the server's peak resident memory during its calls
// above its resident memory before them ("peak_MiB", "peak_x_payload"); it
// resets the peak through /proc/PID/clear_refs, which needs the same user
// or root.
#include "BenchBodies.hpp"
#include "BenchClient.hpp"
#include "ProcessMemory.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kyzor::bench::Client;
using kyzor::bench::reset_peak;
using kyzor::bench::status_kib;

constexpr std::size_t protobuf_count = 100 * 1024 * 1024 / sizeof(double);  // 100 MiB of doubles
constexpr std::size_t json_rows = 1000;
constexpr std::size_t json_columns = 1000;

const std::string& protobuf_body() {
  static const std::string body = kyzor::bench::large_protobuf_body(protobuf_count);
  return body;
}

const std::string& json_body() {
  static const std::string body = kyzor::bench::large_json_body(json_rows, json_columns);
  return body;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Posts `body` once per iteration to the server named by the environment.
void post_loop(benchmark::State& state, const char* port_variable, const char* pid_variable,
               const std::string& target, const char* content_type, const std::string& body) {
  const auto port = env(port_variable);
  if (!port) {
    state.SkipWithError((std::string(port_variable) + " is not set").c_str());
    return;
  }
  const auto pid = env(pid_variable);
  try {
    Client client(static_cast<unsigned short>(std::stoul(*port)));
    client.post(target, content_type, body);  // warm: connection, server caches
    long idle = -1;
    if (pid) {
      idle = kyzor::bench::status_kib(*pid, "VmRSS:");
      if (!kyzor::bench::reset_peak(*pid)) idle = -1;
    }
    std::size_t answered = 0;
    for (auto _ : state) answered = client.post(target, content_type, body);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["answer_MiB"] = static_cast<double>(answered) / (1024.0 * 1024.0);
    if (idle >= 0) {
      const long peak = kyzor::bench::status_kib(*pid, "VmHWM:");
      const double above = static_cast<double>(std::max(0L, peak - idle)) * 1024.0;
      state.counters["peak_MiB"] = above / (1024.0 * 1024.0);
      state.counters["peak_x_payload"] = above / static_cast<double>(body.size());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_ProtobufEcho100MiB_Ours(benchmark::State& state) {
  post_loop(state, "KYZOR_BENCH_OURS_PORT", "KYZOR_BENCH_OURS_PID", "/demo/echo",
            kyzor::bench::protobuf_content_type, protobuf_body());
}

void BM_ProtobufEcho100MiB_OursListening(benchmark::State& state) {
  post_loop(state, "KYZOR_BENCH_LISTENING_PORT", "KYZOR_BENCH_LISTENING_PID", "/demo/echo",
            kyzor::bench::protobuf_content_type, protobuf_body());
}

void BM_ProtobufEcho100MiB_Reference(benchmark::State& state) {
  post_loop(state, "KYZOR_BENCH_REFERENCE_PORT", "KYZOR_BENCH_REFERENCE_PID", "/demo/echo",
            kyzor::bench::protobuf_content_type, protobuf_body());
}

void BM_JsonEcho1000x1000_Ours(benchmark::State& state) {
  post_loop(state, "KYZOR_BENCH_OURS_PORT", "KYZOR_BENCH_OURS_PID", "/demo/echo", kyzor::bench::json_content_type,
            json_body());
}

void BM_JsonEcho1000x1000_Reference(benchmark::State& state) {
  post_loop(state, "KYZOR_BENCH_REFERENCE_PORT", "KYZOR_BENCH_REFERENCE_PID", "/demo/echo",
            kyzor::bench::json_content_type, json_body());
}

// What a JSON echo must at least do besides HTTP: parse the text with full
// precision and write it again.
void BM_JsonEcho1000x1000_RapidJsonParseWrite(benchmark::State& state) {
  const std::string& text = json_body();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (document.HasParseError()) {
      state.SkipWithError("RapidJSON cannot parse the body");
      return;
    }
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    document.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ProtobufEcho100MiB_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProtobufEcho100MiB_OursListening)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProtobufEcho100MiB_Reference)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonEcho1000x1000_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonEcho1000x1000_Reference)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonEcho1000x1000_RapidJsonParseWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
