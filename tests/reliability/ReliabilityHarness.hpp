// Shared pieces of the reliability tests: a running server with the demo
// functions on 127.0.0.1 that counts its log records and request events,
// the bare HTTP service with the library's broker and timeouts of the
// test's choosing, the demo calls, and the scale of the run. The clients,
// with a deadline on every operation, are kyzor/http_test/Connection.hpp.
//
// Every client here talks only to 127.0.0.1 and never waits past its
// deadline. TestHost and the clients are used by one test thread at a time;
// the counters of TestHost are read from any thread.
#pragma once

#include "orv/config/HttpSettings.hpp"
#include "orv/in_veltra/QueueLimits.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/in_veltra/Server.hpp"
#include "orv/in_veltra/Subscription.hpp"

#include "kyzor/http_test/Connection.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kyzor::reliability {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The client and the raw requests, the tests' own for every module.
using kyzor::http_test::Connection;
using kyzor::http_test::post_request;
using kyzor::http_test::Reply;

// How much of the full load a test runs: KYZOR_RELIABILITY_SCALE when set
// (a positive number), else 1 in plain builds and 0.5 in sanitizer builds.
double scale();
// `full` times scale(), at least `minimum`.
std::size_t scaled(std::size_t full, std::size_t minimum = 1);
// Deadlines stretch under the sanitizers, which slow every step.
std::chrono::milliseconds deadline(std::chrono::milliseconds plain);

// Starts the process's host command queue with the demo functions
// registered (once; later calls do nothing).
void start_host_queue();

// What the server reported through its listeners.
struct ServerCounters {
  std::atomic<std::uint64_t> log_records{0};
  std::atomic<std::uint64_t> call_log_records{0};  // the service's "POST /..." request records
  std::atomic<std::uint64_t> request_starts{0};
  std::atomic<std::uint64_t> request_dones{0};
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> cancelled_by_client{0};  // records whose outcome says so
  std::atomic<std::uint64_t> events_after_destruction{0};
  std::atomic<bool> destroyed{false};
};

// A Server serving the component "demo" (every demo function), with
// listeners that count into counters(); started by the constructor and
// destroyed (stopped) by the destructor. The constructor starts the host
// queue (start_host_queue()).
class TestHost {
 public:
  // `port` 0 takes a free port at every start.
  explicit TestHost(unsigned port = 0);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  orv::in_veltra::Server& server() { return *server_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->get_port()); }
  // The counters outlive the server, so that a late event is still seen.
  const std::shared_ptr<ServerCounters>& counters() const { return counters_; }
  // Registers `functions` (already registered with the host runtime) as the
  // component `name`.
  void add_component(const std::string& name, const std::vector<std::string>& functions);
  // Destroys the server now; counters() stays valid.
  void destroy();

 private:
  std::shared_ptr<ServerCounters> counters_;
  std::unique_ptr<orv::in_veltra::Server> server_;
  orv::in_veltra::Subscription log_subscription_;
  orv::in_veltra::Subscription request_subscription_;
  orv::in_veltra::Subscription record_subscription_;
};

// The HTTP service with the library's broker and serializers on an I/O
// thread of its own, serving `functions` (already registered with the host
// runtime; by default every demo function) as the component "demo", with
// the given settings and bounds on the calls held: the cases that wait for
// a timeout keep them short.
// Started by the constructor; stopped by stop() or the destructor. The
// constructor starts the host queue (start_host_queue()).
class ShortTimeoutService {
 public:
  // Header, body and write timeouts of `timeout`, a stop timeout of twice it.
  explicit ShortTimeoutService(std::chrono::milliseconds timeout);
  explicit ShortTimeoutService(const orv::config::HttpSettings& settings,
                               const std::vector<std::string>& functions = {},
                               const orv::in_veltra::QueueLimits& queue_limits = {});
  ~ShortTimeoutService();
  ShortTimeoutService(const ShortTimeoutService&) = delete;
  ShortTimeoutService& operator=(const ShortTimeoutService&) = delete;

  std::uint16_t port() const;
  // Stops as the server does (the stopping signal, then the service's stop)
  // and waits until the service reports that it stopped. Once only.
  void stop();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// A port that was free a moment ago on 127.0.0.1, for a server that must
// keep its port across restarts.
std::uint16_t free_port();

// A JSON call of `function` of "demo" with `rhs` (JSON text of the inputs).
std::string demo_call(const std::string& function, const std::string& rhs, int nargout = 1);
// A protobuf call of `function` of "demo" with one input, the double column
// `values`, and one output.
std::string protobuf_demo_call(const std::string& function, const std::vector<double>& values);

// A good client's call of demo echo on a new connection, answered 200 with
// the value within `limit`.
bool good_client_answered(std::uint16_t port, std::chrono::milliseconds limit = deadline(2000ms));

// The process's resident memory in bytes, after giving freed memory back.
std::size_t resident_bytes();
// The same as it is, freed memory not given back first.
std::size_t resident_now();
// The process's peak resident memory in bytes since the start or the last
// reset_peak_resident() (which false means the system did not allow).
std::size_t peak_resident_bytes();
bool reset_peak_resident();
// How far above `before` resident memory may stay after a run that freed
// what it held: a fifth, at least 16 MiB; under the sanitizers, whose
// allocators and shadow memory keep more of what they once touched, a
// third, at least 32 MiB (under ThreadSanitizer a half, at least 64 MiB).
std::size_t memory_margin(std::size_t before);
// The resident memory once it is back within memory_margin(before) of
// `before`, or after waiting a few seconds for that.
std::size_t resident_after_settling(std::size_t before);

}  // namespace kyzor::reliability
