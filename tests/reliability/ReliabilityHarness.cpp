/*
 * Runs the servers under test inside the test process and supplies the requests and memory
 * readings the tests compare. Both server wrappers first start one host queue shared by the whole
 * process, then serve the demo functions from it. TestHost wraps the complete server and feeds its
 * events into shared counters, while ShortTimeoutService assembles the HTTP service by hand and
 * drives it from a thread of its own. Its shutdown depends on order: the service stops while that
 * thread still runs, and only then may the I/O loop end. The memory helpers read the kernel's
 * figures for the current process.
 */
#include "ReliabilityHarness.hpp"

#include "demo_host/DemoFunctions.hpp"
#include "orv.in_veltra.VELTRAArray.pb.h"
#include "orv.in_veltra.VELTRAParams.pb.h"

#include "cmddistributor/CmdDistributor.hpp"
#include "detail/CmdDistributorRequestBroker.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "detail/ServerLifetime.hpp"
#include "detail/default_serializers.hpp"
#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/logging/logger.hpp"
#include "orv/master/ProfileState.hpp"
#include "orv/master/ServerEnvironment.hpp"
#include "orv/master/make_http_service.hpp"
#include "orv/service/detail/permanent_connection_t.hpp"
#include "orv/service/io_service_context.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <boost/variant/get.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// Freed memory that AddressSanitizer holds back (its quarantine) would count
// as resident memory a run kept; the tests that measure memory need the
// quarantine small. Visible, so that the sanitizer's runtime finds it.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
}
#endif

namespace kyzor::reliability {

using boost::asio::ip::tcp;

// The value is worked out once, at the first call, so a later change of the environment variable
// has no effect. Text that is not a number becomes 0 in atof and, like a negative number, falls
// through to the build's default.
double scale() {
  static const double value = [] {
    if (const char* text = std::getenv("KYZOR_RELIABILITY_SCALE")) {
      const double given = std::atof(text);
      if (given > 0) return given;
    }
#ifdef KYZOR_RELIABILITY_SANITIZED
    return 0.5;
#else
    return 1.0;
#endif
  }();
  return value;
}

// The product is cut down to a whole number before the minimum applies: scaled(40, 10) gives 20 at
// scale 0.5, and at 0.1 the 4 is raised to 10.
std::size_t scaled(std::size_t full, std::size_t minimum) {
  const auto value = static_cast<std::size_t>(static_cast<double>(full) * scale());
  return value < minimum ? minimum : value;
}

std::chrono::milliseconds deadline(std::chrono::milliseconds plain) {
#ifdef KYZOR_RELIABILITY_SANITIZED
  return plain * 3;
#else
  return plain;
#endif
}

void start_host_queue() {
  // The initialiser of a local static runs once even when several threads arrive together, and the
  // others wait for it. The functions are registered before the queue starts, so it never runs
  // without them.
  static const bool started = [] {
    auto& queue = cmddistributor::CmdDistributor::instance();
    kyzor::demo::register_demo_functions(queue.runtime());
    queue.start();
    return true;
  }();
  (void)started;
}

TestHost::TestHost(unsigned port) : counters_(std::make_shared<ServerCounters>()) {
  start_host_queue();
  server_ = std::make_unique<orv::in_veltra::Server>(port);
  add_component("demo", kyzor::demo::demo_function_names());
  // Each listener holds its own share of the counters rather than a pointer to this object, so an
  // event that arrives late still has valid memory to count into.
  const std::shared_ptr<ServerCounters> c = counters_;
  log_subscription_ = server_->listen_for_log_events([c](const orv::in_veltra::LogEventInfo& e) {
    if (c->destroyed) ++c->events_after_destruction;
    ++c->log_records;
    if (e.message.rfind("POST /", 0) == 0) ++c->call_log_records;
  });
  request_subscription_ = server_->listen_for_requests([c](const orv::in_veltra::RequestEvent& e) {
    if (c->destroyed) ++c->events_after_destruction;
    // The pointer form of boost::get yields null when the variant holds another type, so whatever
    // is not a start counts as done.
    if (boost::get<orv::in_veltra::RequestStartInfo>(&e) != nullptr) {
      ++c->request_starts;
    } else {
      ++c->request_dones;
    }
  });
  record_subscription_ = server_->listen_for_records([c](const orv::in_veltra::RequestRecord& r) {
    if (c->destroyed) ++c->events_after_destruction;
    if (r.outcome == orv::in_veltra::RequestOutcome::cancelled_for_client) ++c->cancelled_by_client;
    ++c->records;
  });
  // Started last, so that the component and the three listeners are in place before the first
  // request can arrive.
  server_->start();
}

TestHost::~TestHost() { destroy(); }

void TestHost::add_component(const std::string& name, const std::vector<std::string>& functions) {
  orv::in_veltra::ComponentDefinition definition;
  definition.functions = functions;
  server_->add_component(name, definition);
}

// The flag is set only after the server's destructor has returned, so events raised while it shuts
// down count as normal and only later ones as late. A second call finds no server and returns,
// which lets the destructor follow an explicit destroy().
void TestHost::destroy() {
  if (!server_) return;
  server_.reset();
  counters_->destroyed = true;
}

// Members are destroyed in reverse order, so io, declared first, outlives the guard and the
// context built on it. The thread must be joined before this struct goes away, because destroying
// a joinable std::thread terminates the process.
struct ShortTimeoutService::Parts {
  boost::asio::io_service io;
  // Keeps io.run() from returning whenever the service has nothing pending; the destructor
  // releases it.
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work{io.get_executor()};
  orv::service::io_service_context context{io, orv::logging::logger(), "zor-in-veltra"};
  std::istringstream input;
  std::ostringstream output;
  std::mutex mutex;
  orv::master::ServerEnvironment environment;
  boost::shared_ptr<orv::in_veltra::detail::ComponentRegistry> registry =
      boost::make_shared<orv::in_veltra::detail::ComponentRegistry>();
  boost::shared_ptr<orv::in_veltra::detail::StoppingSignal> stopping =
      boost::make_shared<orv::in_veltra::detail::StoppingSignal>();
  boost::shared_ptr<orv::in_veltra::detail::ServerLifetime> lifetime =
      boost::make_shared<orv::in_veltra::detail::ServerLifetime>();
  orv::master::HttpService::stop_type stop;
  std::promise<void> stopped;
  bool stop_called = false;
  std::uint16_t port = 0;
  std::thread thread;
};

namespace {

orv::config::HttpSettings with_timeouts(std::chrono::milliseconds timeout) {
  orv::config::HttpSettings settings;
  settings.header_timeout = settings.body_timeout = settings.write_timeout = timeout;
  settings.stop_timeout = 2 * timeout;
  return settings;
}

}  // namespace

ShortTimeoutService::ShortTimeoutService(std::chrono::milliseconds timeout)
    : ShortTimeoutService(with_timeouts(timeout)) {}

ShortTimeoutService::ShortTimeoutService(const orv::config::HttpSettings& settings,
                                         const std::vector<std::string>& functions,
                                         const orv::in_veltra::QueueLimits& queue_limits)
    : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  start_host_queue();
  orv::in_veltra::ComponentDefinition demo;
  demo.functions = functions.empty() ? kyzor::demo::demo_function_names() : functions;
  orv::in_veltra::detail::add_component(p.registry, "demo", demo);
  p.environment.in(p.input);
  p.environment.out(p.output);
  p.environment.err(std::cerr);
  // One mutex guards all three streams.
  p.environment.in_mutex(p.mutex);
  p.environment.out_mutex(p.mutex);
  p.environment.err_mutex(p.mutex);
  p.environment.logger(std::make_shared<orv::logging::logger>());
  p.environment.profile_state(orv::master::ProfileState(0));

  const auto admission = boost::make_shared<orv::in_veltra::detail::CallAdmission>();
  admission->set_limits(queue_limits);
  boost::intrusive_ptr<orv::master::request_broker::RequestBroker> broker(
      new orv::in_veltra::detail::CmdDistributorRequestBroker(
          p.io, p.registry, [](const orv::in_veltra::RequestEvent&) {}, p.stopping,
          orv::in_veltra::detail::default_serializers(), p.lifetime, admission));
  auto service = orv::master::make_http_service(settings, boost::none, p.environment, json::Value(), p.context,
                                                broker, {}, {},
                                                orv::master::front_end::request_forwarding_policy::serve_locally);
  // Read after make_http_service, since nothing before it puts a port into this environment.
  p.port = *p.environment.http_port();
  std::promise<void> started;
  service->start([&p, &started](const boost::system::error_code&,
                                const orv::master::HttpService::continue_type& resume,
                                const orv::master::HttpService::stop_type& stop) {
    // Stored before `started` is fulfilled, so p.stop is set by the time the constructor returns
    // and stop() can use it.
    p.stop = stop;
    resume([&p](const boost::system::error_code&) { p.stopped.set_value(); },
           orv::service::detail::permanent_connection_t());
    started.set_value();
  });
  p.thread = std::thread([&p] { p.io.run(); });
  // The wait comes after the thread starts, because the start callback may need the I/O loop to
  // run. It also keeps the local promise alive until the callback has used it.
  started.get_future().wait();
}

// stop() needs the I/O thread, so it goes first. Releasing the guard then lets io.run() return;
// without that, join() would wait forever.
ShortTimeoutService::~ShortTimeoutService() {
  stop();
  parts_->lifetime->end();
  parts_->work.reset();
  parts_->thread.join();
}

std::uint16_t ShortTimeoutService::port() const { return parts_->port; }

void ShortTimeoutService::stop() {
  Parts& p = *parts_;
  // A second pass would throw, as a promise hands out its future only once. The flag is a plain
  // bool, so calls must not overlap.
  if (std::exchange(p.stop_called, true)) return;
  // Posted so that both steps run on the I/O thread, in this order. Calling stop() from that
  // thread would deadlock, since it would wait for work only it can run.
  boost::asio::post(p.io, [&p] {
    (*p.stopping)();
    p.stop();
  });
  p.stopped.get_future().wait();
}

// Port 0 lets the system choose. The acceptor closes on return, so another process could take the
// port before the caller binds it.
std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// `rhs` is inserted as it stands and must already be valid JSON: "[1]" gives
// {"nargout":1,"rhs":[1]}.
std::string demo_call(const std::string& function, const std::string& rhs, int nargout) {
  return post_request("/demo/" + function, "{\"nargout\":" + std::to_string(nargout) + ",\"rhs\":" + rhs + "}");
}

std::string protobuf_demo_call(const std::string& function, const std::vector<double>& values) {
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(1);
  orv::in_veltra::VELTRA_Array* a = params.add_rhs();
  a->set_type(orv::in_veltra::VELTRA_Array::DOUBLE);
  a->add_dimension(values.size());
  a->add_dimension(1);
  auto* elements = a->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble)->mutable_elements();
  // AddAlreadyReserved does not grow the array, so the full size must be reserved first. The count
  // has to fit an int; a 50 MiB column has 6,553,600 doubles.
  elements->Reserve(static_cast<int>(values.size()));
  for (const double v : values) elements->AddAlreadyReserved(v);
  return post_request("/demo/" + function, params.SerializeAsString(), "application/x-google-protobuf");
}

bool good_client_answered(std::uint16_t port, std::chrono::milliseconds limit) {
  Connection connection(port, limit);
  if (!connection.connect()) return false;
  const Reply reply = connection.exchange(demo_call("echo", "[[1,2,3]]"));
  // The body is compared byte for byte. The outer brackets of the request list the inputs, so the
  // single input [1,2,3] comes back as a column of size [3,1].
  return reply.outcome == Reply::answered && reply.status == 200 &&
         reply.body == R"({"lhs":[{"kydata":[1,2,3],"kysize":[3,1],"kytype":"double"}]})";
}

std::size_t resident_bytes() {
  // Hands free heap pages back to the system, which would otherwise still count as resident.
  malloc_trim(0);
  return resident_now();
}

std::size_t resident_now() {
  std::ifstream statm("/proc/self/statm");
  // The second field of statm is the resident size in pages: 25,600 pages of 4,096 bytes make 100
  // MiB. If the read fails, the result is 0.
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; strtoull passes over the blanks and stops at the
    // unit. The kernel reports KiB, hence the factor 1024.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The write stays in the stream's buffer until flushed, so a refusal by the kernel shows only
  // here.
  return static_cast<bool>(clear.flush());
}

std::size_t memory_margin(std::size_t before) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow memory grows with every address touched and
  // is not given back.
  return std::max<std::size_t>(64u << 20, before / 2);
#elif defined(KYZOR_RELIABILITY_SANITIZED)
  return std::max<std::size_t>(32u << 20, before / 3);
#else
  // From 50 MiB the fifth is 10 MiB, so the 16 MiB floor applies; from 200 MiB the margin is 40
  // MiB.
  return std::max<std::size_t>(16u << 20, before / 5);
#endif
}

// Returns the last reading even when time runs out above the margin, so the caller still has to
// compare it.
std::size_t resident_after_settling(std::size_t before) {
  std::size_t after = resident_bytes();
  for (const auto give_up = Clock::now() + deadline(3000ms);
       after > before + memory_margin(before) && Clock::now() < give_up; after = resident_bytes()) {
    std::this_thread::sleep_for(50ms);
  }
  return after;
}

}  // namespace kyzor::reliability
