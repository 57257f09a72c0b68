// Load: 256 keep-alive connections call the demo functions (JSON and
// protobuf) as fast as they are answered for a bounded time, twice (the
// first run settles the memory). Shows zero errors and zero timeouts,
// every answer the right one, resident memory back near its level before
// the run, and the log listener receiving one record for every answered
// request.
#include "ReliabilityHarness.hpp"

#include "orv.in_veltra.VELTRAArray.pb.h"
#include "orv.in_veltra.VELTRAParams.pb.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace kyzor::reliability {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

struct LoadFigures {
  std::uint64_t answered = 0;
  std::uint64_t errors = 0;
  std::uint64_t timeouts = 0;
  std::string first_error;
};

// The calls the clients make, each with the one right answer.
struct Call {
  std::string request;
  std::string expected_body;
};

// One client connection: sends a call, waits for its answer (at most the
// per-call deadline), checks it, and goes on until the run's end.
class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
 public:
  LoadConnection(boost::asio::io_context& io, const std::vector<Call>& calls, std::size_t first,
                 Clock::time_point end, LoadFigures& figures)
      : socket_(io), timer_(io), calls_(calls), next_(first), end_(end), figures_(figures) {}

  void start(const tcp::endpoint& endpoint) {
    socket_.async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return self->fail("connect: " + ec.message());
      boost::system::error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      self->send_next();
    });
  }

 private:
  void send_next() {
    if (Clock::now() >= end_) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
      return;
    }
    current_ = next_++ % calls_.size();
    timer_.expires_after(deadline(10000ms));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
    boost::asio::async_write(socket_, boost::asio::buffer(calls_[current_].request),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                               if (ec) return self->end_call(ec);
                               self->response_ = {};
                               http::async_read(self->socket_, self->buffer_, self->response_,
                                                [self](const boost::system::error_code& e, std::size_t) {
                                                  self->end_call(e);
                                                });
                             });
  }

  void end_call(const boost::system::error_code& ec) {
    timer_.cancel();
    if (timed_out_) {
      ++figures_.timeouts;
      return;
    }
    if (ec) return fail("exchange: " + ec.message());
    if (response_.result_int() != 200 || response_.body() != calls_[current_].expected_body) {
      return fail("wrong answer " + std::to_string(response_.result_int()) + ": " + response_.body());
    }
    ++figures_.answered;
    send_next();
  }

  void fail(const std::string& what) {
    if (figures_.errors++ == 0) figures_.first_error = what;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const std::vector<Call>& calls_;
  std::size_t next_;
  std::size_t current_ = 0;
  const Clock::time_point end_;
  LoadFigures& figures_;
  boost::beast::flat_buffer buffer_;
  http::response<http::string_body> response_;
  bool timed_out_ = false;
};

// Runs `connections` clients on this thread until `duration` has passed.
LoadFigures run_load(std::uint16_t port, std::size_t connections, std::chrono::milliseconds duration,
                     const std::vector<Call>& calls) {
  LoadFigures figures;
  boost::asio::io_context io;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  const Clock::time_point end = Clock::now() + duration;
  for (std::size_t i = 0; i < connections; ++i) {
    std::make_shared<LoadConnection>(io, calls, i, end, figures)->start(endpoint);
  }
  io.run();
  return figures;
}

std::string protobuf_echo(double value) {
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(1);
  orv::in_veltra::VELTRA_Array* a = params.add_rhs();
  a->set_type(orv::in_veltra::VELTRA_Array::DOUBLE);
  a->add_dimension(1);
  a->add_dimension(2);
  auto* data = a->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble);
  data->add_elements(value);
  data->add_elements(-value);
  return post_request("/demo/echo", params.SerializeAsString(), "application/x-google-protobuf");
}

// The calls, with their answers as a single client gets them.
std::vector<Call> make_calls(std::uint16_t port) {
  std::vector<std::string> requests = {
      demo_call("echo", "[[1,2,3]]"),
      demo_call("add", R"([[1,2,3],10])"),
      demo_call("echo", R"(["text",{"kytype":"int16","kysize":[1,2],"kydata":[-5,7]}])", 2),
      demo_call("magic", "[4]"),
      protobuf_echo(2.5),
      protobuf_echo(-1),
  };
  std::vector<Call> calls;
  Connection connection(port, deadline(5000ms));
  EXPECT_TRUE(connection.connect());
  for (const std::string& request : requests) {
    const Reply reply = connection.exchange(request);
    EXPECT_EQ(reply.status, 200u) << reply.error << reply.body;
    calls.push_back(Call{request, reply.body});
  }
  return calls;
}

// How long each of the two phases lasts (before scale()): the full run,
// of the reliability figures, and a short one with the same checks for
// the ordinary suite.
struct LoadRun {
  std::string name;
  std::chrono::milliseconds phase;
  friend void PrintTo(const LoadRun& r, std::ostream* os) { *os << r.name; }
};
class LoadTest : public testing::TestWithParam<LoadRun> {};

TEST_P(LoadTest, ManyKeepAliveConnectionsWithoutErrorsTimeoutsOrLostMemory) {
  const std::size_t connections = 256;  // keep-alive connections, all open at once
  const std::chrono::milliseconds duration(scaled(static_cast<std::size_t>(GetParam().phase.count())));
  TestHost host;
  const std::vector<Call> calls = make_calls(host.port());
  ASSERT_EQ(calls.size(), 6u);
  const std::uint64_t logged_before = host.counters()->call_log_records;

  // A first run of the same load settles the memory of the allocator (which
  // keeps what it once held, under the sanitizers above all) and of the threads.
  const LoadFigures warm = run_load(host.port(), connections, duration, calls);
  const std::size_t resident_before = resident_bytes();
  const LoadFigures run = run_load(host.port(), connections, duration, calls);
  EXPECT_TRUE(good_client_answered(host.port()));

  for (const LoadFigures* f : {&warm, &run}) {
    EXPECT_EQ(f->errors, 0u) << f->first_error;
    EXPECT_EQ(f->timeouts, 0u);
    EXPECT_GT(f->answered, connections);
  }
  // Every answer was logged once and reached the log listener; the good
  // client's call is the one more.
  EXPECT_EQ(host.counters()->call_log_records - logged_before, warm.answered + run.answered + 1);

  // Memory comes back once the connections are gone; they close on the
  // server's thread just after the clients close theirs.
  const std::size_t resident_after = resident_after_settling(resident_before);
  EXPECT_LE(resident_after, resident_before + memory_margin(resident_before));

  const double seconds = std::chrono::duration<double>(duration).count();
  std::cout << "load: " << connections << " connections, " << run.answered << " calls in " << seconds << " s ("
            << static_cast<std::uint64_t>(static_cast<double>(run.answered) / seconds) << "/s), "
            << run.errors << " errors, " << run.timeouts << " timeouts; resident "
            << (resident_before >> 20) << " MiB before, " << (resident_after >> 20) << " MiB after\n";
  testing::Test::RecordProperty("calls", std::to_string(run.answered));
  testing::Test::RecordProperty("resident_before", std::to_string(resident_before));
  testing::Test::RecordProperty("resident_after", std::to_string(resident_after));
}
INSTANTIATE_TEST_SUITE_P(Runs, LoadTest, testing::Values(LoadRun{"Short", 1000ms}, LoadRun{"Full", 6000ms}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kyzor::reliability
