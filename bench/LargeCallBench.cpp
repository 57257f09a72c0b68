// Large-array calls end to end: a 100 MiB protobuf call and a 1000x1000
// JSON call of "echo" through the running demo host, against the reference
// server (bench/ReferenceServer.cpp, --echo) answering the same bytes, and
// against RapidJSON parsing (full precision) and writing the same JSON text
// in this process. Throughput counts the request body's bytes.
//
// The servers run outside this program (scripts/bench-load.sh starts them);
// their loopback ports, and optionally their process ids, come from
//   KYZOR_BENCH_OURS_PORT, KYZOR_BENCH_REFERENCE_PORT,
//   KYZOR_BENCH_OURS_PID,  KYZOR_BENCH_REFERENCE_PID.
// A benchmark whose port is not set is skipped. With a process id, the
// benchmark also reports the server's peak resident memory during its calls
// above its resident memory before them ("peak_MiB", "peak_x_payload"); it
// resets the peak through /proc/PID/clear_refs, which needs the same user
// or root.
#include "BenchBodies.hpp"
#include "ProcessMemory.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// One keep-alive HTTP/1.1 client connection that posts a body and reads the
// answer into a buffer it reuses, so that the client's own cost is a read
// and a write of the bytes.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }

  // Posts `body` to `target`; returns the answer's body size. Throws when
  // the answer is not 200.
  std::size_t post(const std::string& target, const char* content_type, const std::string& body) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    asio::write(socket_, request);

    // Head: read until its end; what follows it is the start of the body.
    std::size_t have = 0;
    std::size_t head_end = std::string::npos;
    head_.resize(16 * 1024);
    while (head_end == std::string::npos) {
      if (have == head_.size()) throw std::runtime_error("answer head too long");
      have += socket_.read_some(asio::buffer(head_.data() + have, head_.size() - have));
      head_end = std::string_view(head_.data(), have).find("\r\n\r\n");
    }
    const std::string_view answer_head(head_.data(), head_end);
    if (answer_head.substr(0, 12) != "HTTP/1.1 200") {
      throw std::runtime_error("answer: " + std::string(answer_head.substr(0, answer_head.find('\r'))));
    }
    const std::size_t length = content_length(answer_head);
    const std::size_t early = have - (head_end + 4);
    if (answer_.size() < length) answer_.resize(length);
    std::memcpy(answer_.data(), head_.data() + head_end + 4, std::min(early, length));
    if (length > early) asio::read(socket_, asio::buffer(answer_.data() + early, length - early));
    return length;
  }

  std::string_view answer(std::size_t size) const { return std::string_view(answer_.data(), size); }

 private:
  static std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::vector<char> head_;
  std::vector<char> answer_;
};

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
BENCHMARK(BM_ProtobufEcho100MiB_Reference)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonEcho1000x1000_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonEcho1000x1000_Reference)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonEcho1000x1000_RapidJsonParseWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
