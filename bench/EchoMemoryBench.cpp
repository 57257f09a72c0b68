// Peak memory of one large call in a running server, per byte of its body:
// posts one body to the server on 127.0.0.1, reads the whole answer, and
// prints the server's peak resident memory during the call above its
// resident memory before it ("peak_x_payload"), and what stays resident a
// second after the answer ("left_MiB"). One case per run, so that memory a
// former case left to the allocator does not hide the next case's cost:
// scripts/bench-load.sh starts a fresh demo host for each.
//
//   kyzor_echo_memory_bench PORT PID CASE
//
// CASE is FORMAT-FUNCTION-MIB[-chunked]: FORMAT json or protobuf, FUNCTION
// a demo function (echo, nothing), MIB the body size in MiB; "-chunked"
// sends the body with Transfer-Encoding: chunked in 1 MiB chunks instead of
// with Content-Length. The peak is reset through /proc/PID/clear_refs,
// which needs the same user or root.
#include "BenchBodies.hpp"
#include "ProcessMemory.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Case {
  std::string format;
  std::string function;
  std::size_t mib = 0;
  bool chunked = false;
};

Case parse_case(const std::string& text) {
  Case c;
  std::istringstream in(text);
  std::string mib, mode;
  std::getline(in, c.format, '-');
  std::getline(in, c.function, '-');
  std::getline(in, mib, '-');
  std::getline(in, mode);
  c.mib = std::strtoul(mib.c_str(), nullptr, 10);
  c.chunked = mode == "chunked";
  if ((c.format != "json" && c.format != "protobuf") || c.function.empty() || c.mib == 0 ||
      (!mode.empty() && !c.chunked)) {
    throw std::invalid_argument("bad case: " + text);
  }
  return c;
}

// A body of about `mib` MiB: one column of random doubles.
std::string make_body(const Case& c) {
  const std::size_t bytes = c.mib << 20;
  if (c.format == "protobuf") return kyzor::bench::large_protobuf_body(bytes / sizeof(double));
  // Full-precision texts of random doubles in [0, 1) take some 19 bytes each.
  return kyzor::bench::large_json_body(bytes / 19, 1);
}

std::size_t content_length(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
  return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

// Posts the body and reads the answer to its end; returns the answer's
// status line and body size.
std::pair<std::string, std::size_t> post(unsigned short port, const Case& c, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const char* type = c.format == "json" ? kyzor::bench::json_content_type : kyzor::bench::protobuf_content_type;
  std::string head = "POST /demo/" + c.function + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type + "\r\n";
  if (c.chunked) {
    asio::write(socket, asio::buffer(head + "Transfer-Encoding: chunked\r\n\r\n"));
    constexpr std::size_t chunk = 1 << 20;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::size_t size = std::min(chunk, body.size() - at);
      char size_line[32];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
      const std::array<asio::const_buffer, 3> pieces{asio::buffer(size_line, static_cast<std::size_t>(n)),
                                                     asio::buffer(body.data() + at, size), asio::buffer("\r\n", 2)};
      asio::write(socket, pieces);
    }
    asio::write(socket, asio::buffer("0\r\n\r\n", 5));
  } else {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    asio::write(socket, request);
  }
  std::string answer;
  std::array<char, 64 * 1024> chunk;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    answer.append(chunk.data(), socket.read_some(asio::buffer(chunk)));
    head_end = answer.find("\r\n\r\n");
  }
  const std::string status = answer.substr(0, answer.find('\r'));
  const std::size_t length = content_length(answer.substr(0, head_end + 2));
  std::size_t have = answer.size() - head_end - 4;
  while (have < length) have += socket.read_some(asio::buffer(chunk));
  return {status, length};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kyzor_echo_memory_bench PORT PID CASE\n";
    return 2;
  }
  try {
    const auto port = static_cast<unsigned short>(std::stoul(argv[1]));
    const std::string pid = argv[2];
    const Case c = parse_case(argv[3]);
    const std::string body = make_body(c);
    const long idle = kyzor::bench::status_kib(pid, "VmRSS:");
    if (idle < 0 || !kyzor::bench::reset_peak(pid)) {
      throw std::runtime_error("cannot read or reset the memory of process " + pid);
    }
    const auto began = std::chrono::steady_clock::now();
    const auto [status, answer_bytes] = post(port, c, body);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const long peak = kyzor::bench::status_kib(pid, "VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = kyzor::bench::status_kib(pid, "VmRSS:");
    const double mib = 1024.0 * 1024.0;
    const double above = static_cast<double>(std::max(0L, peak - idle)) * 1024.0;
    std::printf("%s body_MiB=%.1f answer_MiB=%.1f status=\"%s\" seconds=%.2f idle_MiB=%.0f peak_MiB=%.0f "
                "peak_x_payload=%.2f left_MiB=%.0f\n",
                argv[3], static_cast<double>(body.size()) / mib, static_cast<double>(answer_bytes) / mib,
                status.c_str(), seconds, static_cast<double>(idle) / 1024.0, above / mib,
                above / static_cast<double>(body.size()),
                static_cast<double>(std::max(0L, after - idle)) / 1024.0);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kyzor_echo_memory_bench: " << e.what() << "\n";
    return 1;
  }
}
