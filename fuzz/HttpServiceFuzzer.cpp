// Fuzz target of the HTTP service's request handling: the input is what a
// client sends on one connection. A server with the demo functions listens
// on 127.0.0.1 (started once, on first use); each input is written on a new
// connection, and the client reads until the server closes
// (KYZOR_FUZZ_VERBOSE set prints what it received). The client half-closes
// once it has sent everything, as `nc -N` does: the server still answers
// what it was sent. Checks,
// beyond the sanitizers: the server closes the connection within a bound
// once the client has nothing more to send; what it sent is a sequence of
// whole HTTP/1.1 responses and nothing else; an input that begins with a
// whole request gets at least one answer.
//
// Functions that take long or much memory (slow, magic) are left out of the
// component, so that a bound holds for every input.
#include "FuzzSupport.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KYZOR_FUZZ_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KYZOR_FUZZ_HAS_LSAN 1
#endif
#endif
#ifdef KYZOR_FUZZ_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "demo_host/DemoFunctions.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "orv/in_veltra/Server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// How long the server may take, once the client has sent everything, to
// answer and close. Generous: sanitizers slow every step.
constexpr std::chrono::seconds close_bound{20};

// Allocations made while one lives are never reported as leaks.
struct LeakCheckPause {
#ifdef KYZOR_FUZZ_HAS_LSAN
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
#endif
};

// The server of all inputs. Made after the process's host command queue, so
// it is destroyed (stopped) before the queue shuts down at exit.
class FuzzedServer {
 public:
  FuzzedServer() {
    // The registry keeps its entries in memory of TBB's own allocator,
    // which LeakSanitizer does not scan; what is made here lives until
    // exit, so it is not taken for a leak of the input being run.
    [[maybe_unused]] const LeakCheckPause pause;
    auto& queue = cmddistributor::CmdDistributor::instance();
    kyzor::demo::register_demo_functions(queue.runtime());
    queue.start();
    server_ = std::make_unique<orv::in_veltra::Server>(0);
    orv::in_veltra::ComponentDefinition demo;
    demo.functions = {"echo", "add", "fail", "types", "handle", "sparse_eye", "nothing", "fault"};
    server_->add_component("demo", demo);
    server_->start();
    port_ = static_cast<std::uint16_t>(server_->get_port());
  }
  ~FuzzedServer() {
    server_.reset();
    cmddistributor::CmdDistributor::instance().shutdown();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<orv::in_veltra::Server> server_;
  std::uint16_t port_ = 0;
};

FuzzedServer& fuzzed_server() {
  static FuzzedServer server;
  return server;
}

// True when `input` begins with a whole request as Beast reads it. The
// service reads more strictly, but it answers every request it refuses.
bool begins_with_whole_request(std::string_view input) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(1024 * 1024);
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  return !ec && parser.is_done();
}

// Reads the response at the start of `bytes` into `parser`; returns the
// bytes it used.
std::size_t put_response(http::response_parser<http::string_body>& parser, std::string_view bytes,
                         boost::system::error_code& ec) {
  parser.eager(true);
  parser.body_limit(64 * 1024 * 1024);
  return parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

// Checks that `bytes` are whole HTTP/1.1 responses, one after the other,
// and returns how many of them are final (not 1xx).
std::size_t check_responses(std::string_view bytes) {
  std::size_t final_responses = 0;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    const std::size_t used = put_response(parser, bytes, ec);
    KYZOR_FUZZ_CHECK(!ec);
    KYZOR_FUZZ_CHECK(parser.is_done());
    KYZOR_FUZZ_CHECK(parser.get().version() == 11);
    if (parser.get().result_int() >= 200) ++final_responses;
    bytes.remove_prefix(used);
  }
  return final_responses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = fuzzed_server().port();
  boost::asio::io_context io;
  tcp::socket socket(io);
  // libFuzzer's timer signal may interrupt the connect: try again then.
  boost::system::error_code connect_error;
  do {
    socket.close(connect_error);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), connect_error);
  } while (connect_error == boost::asio::error::interrupted);
  KYZOR_FUZZ_CHECK(!connect_error);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool whole_request = begins_with_whole_request(input);
  std::string received;
  boost::asio::async_write(socket, boost::asio::buffer(data, size), [&](const boost::system::error_code&, std::size_t) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  });
  std::array<char, 16 * 1024> chunk;
  bool ended = false;
  boost::system::error_code end_code;
  std::function<void()> read_next = [&] {
    socket.async_read_some(boost::asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (ec) {
        ended = true;
        end_code = ec;
        return;
      }
      read_next();
    });
  };
  read_next();
  io.run_for(close_bound);
  KYZOR_FUZZ_CHECK(ended);  // the server closed the connection in time

  // A reset connection may have lost the end of what the server sent; a
  // HEAD answer has a Content-Length but no body. Neither can be checked.
  if (std::getenv("KYZOR_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "--- ended with %s; received:\n%s\n---\n", end_code.message().c_str(), received.c_str());
  }
  if (end_code == boost::asio::error::eof && input.find("HEAD") == std::string_view::npos) {
    const std::size_t answers = check_responses(received);
    if (whole_request) KYZOR_FUZZ_CHECK(answers >= 1);
  }
  return 0;
}
