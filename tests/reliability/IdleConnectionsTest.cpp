// Connections that hold a place without using it: what an idle keep-alive
// connection costs once it has served a call whose body came in a segment
// of its own; legit clients at the connection limit among connections that
// never send a byte; and keep-alive calls made after a pause at the limit,
// which must not be lost to a connection closed under them.
#include "ReliabilityHarness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

namespace kyzor::reliability {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kib = 1024;
// A bare Beast connection (bench/ReferenceServer.cpp) costs 5 to 7 KiB
// while it waits for a request; ours may cost twice the most of that.
constexpr std::size_t bare_connection_bytes = 7 * kib;

// Skips the test when the hard descriptor limit cannot hold `connections`
// (both of their ends are in this process).
bool descriptors_for(std::size_t connections) {
  const rlim_t needed = 2 * connections + connections / 2 + 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed;
}

orv::config::HttpSettings with_limit(std::size_t max_connections) {
  orv::config::HttpSettings settings;
  settings.max_connections = max_connections;
  return settings;
}

// The echo call of `value`, and what it answers.
std::string echo_call(std::size_t value) { return demo_call("echo", "[" + std::to_string(value) + "]"); }
std::string echo_answer(std::size_t value) {
  return R"({"lhs":[{"kydata":[)" + std::to_string(value) + R"(],"kysize":[1,1],"kytype":"double"}]})";
}

// One keep-alive client on `io`: its calls one after the other, with
// `pause` between them; then it stays connected (`stay`) or closes.
class PausingClient : public std::enable_shared_from_this<PausingClient> {
 public:
  struct Outcomes {
    std::size_t answered = 0;
    std::size_t lost = 0;  // the connection failed or closed before the answer
    std::size_t wrong = 0;
    std::size_t done = 0;  // clients through with their calls
    std::string first_problem;
  };

  PausingClient(boost::asio::io_context& io, std::size_t index, int calls, std::chrono::milliseconds pause,
                bool body_apart, Outcomes& outcomes)
      : socket_(io), timer_(io), index_(index), calls_(calls), pause_(pause), body_apart_(body_apart),
        outcomes_(outcomes) {}

  void start(const tcp::endpoint& endpoint) {
    socket_.async_connect(endpoint, [self = shared_from_this()](const error_code& ec) {
      if (ec) return self->problem(true, "connect: " + ec.message());
      self->call();
    });
  }
  void close() {
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  void call() {
    const std::size_t value = index_ * 100 + static_cast<std::size_t>(call_);
    request_ = echo_call(value);
    expected_ = echo_answer(value);
    if (!body_apart_) return send(request_);
    // The body goes once the interim answer has come, in a segment of its own.
    const std::size_t head_end = request_.find("\r\n\r\n");
    body_ = request_.substr(head_end + 4);
    request_ = request_.substr(0, head_end) + "\r\nExpect: 100-continue\r\n\r\n";
    boost::asio::async_write(socket_, boost::asio::buffer(request_),
                             [self = shared_from_this()](const error_code& ec, std::size_t) {
                               if (ec) return self->problem(true, "write: " + ec.message());
                               boost::asio::async_read_until(
                                   self->socket_, self->interim_, "\r\n\r\n",
                                   [self](const error_code& e, std::size_t bytes) {
                                     if (e) return self->problem(true, "interim: " + e.message());
                                     self->interim_.consume(bytes);
                                     self->send(self->body_);
                                   });
                             });
  }
  void send(const std::string& bytes) {
    boost::asio::async_write(socket_, boost::asio::buffer(bytes),
                             [self = shared_from_this()](const error_code& ec, std::size_t) {
                               if (ec) return self->problem(true, "write: " + ec.message());
                               self->response_ = {};
                               http::async_read(self->socket_, self->buffer_, self->response_,
                                                [self](const error_code& e, std::size_t) { self->on_answer(e); });
                             });
  }
  void on_answer(const error_code& ec) {
    if (ec) return problem(true, "read: " + ec.message());
    if (response_.result_int() != 200 || response_.body() != expected_) {
      return problem(false, std::to_string(response_.result_int()) + " " + response_.body());
    }
    ++outcomes_.answered;
    if (++call_ == calls_) {
      ++outcomes_.done;
      if (pause_.count() > 0) {
        close();
      } else {
        // Stays connected, holding as little as it can: what it holds counts
        // in the figure too.
        std::string().swap(request_);
        std::string().swap(body_);
        std::string().swap(expected_);
        buffer_ = {};
        response_ = {};
      }
      return;
    }
    timer_.expires_after(pause_);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->call();
    });
  }
  void problem(bool lost, const std::string& what) {
    ++(lost ? outcomes_.lost : outcomes_.wrong);
    ++outcomes_.done;
    if (outcomes_.first_problem.empty()) {
      outcomes_.first_problem = "client " + std::to_string(index_) + ", call " + std::to_string(call_) + ": " + what;
    }
    close();
  }

  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const std::size_t index_;
  const int calls_;
  const std::chrono::milliseconds pause_;
  const bool body_apart_;
  Outcomes& outcomes_;
  int call_ = 0;
  std::string request_;
  std::string body_;
  std::string expected_;
  boost::asio::streambuf interim_;
  boost::beast::flat_buffer buffer_;
  http::response<http::string_body> response_;
};

// Runs `io` until every one of `clients` is through or `limit` has passed.
void run_until_done(boost::asio::io_context& io, const PausingClient::Outcomes& outcomes, std::size_t clients,
                    std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (outcomes.done < clients && Clock::now() < end) {
    io.restart();
    io.run_for(10ms);
  }
}

// Connections that connect and never send a byte, again as soon as the
// server closes one, on a thread of their own until destroyed.
class SilentCrowd {
 public:
  SilentCrowd(std::uint16_t port, std::size_t size) : endpoint_(boost::asio::ip::address_v4::loopback(), port) {
    for (std::size_t i = 0; i < size; ++i) connect(std::make_shared<tcp::socket>(io_));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentCrowd() {
    io_.stop();
    thread_.join();
  }
  std::size_t reconnects() const { return reconnects_.load(); }

 private:
  void connect(std::shared_ptr<tcp::socket> socket) {
    socket->async_connect(endpoint_, [this, socket](const error_code& ec) {
      if (ec) return again(socket);
      // Waits for the server's close; sends nothing.
      socket->async_read_some(boost::asio::buffer(byte_), [this, socket](const error_code&, std::size_t) {
        again(socket);
      });
    });
  }
  void again(const std::shared_ptr<tcp::socket>& socket) {
    ++reconnects_;
    error_code ignored;
    socket->close(ignored);
    connect(std::make_shared<tcp::socket>(io_));
  }

  boost::asio::io_context io_;
  const tcp::endpoint endpoint_;
  char byte_[1];
  std::atomic<std::size_t> reconnects_{0};
  std::thread thread_;
};

// Many clients make one call each whose body comes apart from its header,
// then stay connected: what each idle connection costs then, and at the
// peak, stays within twice a bare Beast connection's.
TEST(IdleConnectionsTest, AKeepAliveConnectionIdleAfterACallCostsAtMostTwiceABareOne) {
#ifdef KYZOR_RELIABILITY_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators and shadow memory make the resident memory say nothing of ours";
#endif
  const std::size_t clients = scaled(3000, 300);
  if (!descriptors_for(clients)) GTEST_SKIP() << "the hard descriptor limit cannot hold " << clients << " clients";
  ShortTimeoutService service(with_limit(2 * clients));
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), service.port());
  boost::asio::io_context io;
  {
    // Warms the service up: its first calls allocate what every later call reuses.
    PausingClient::Outcomes warm;
    auto client = std::make_shared<PausingClient>(io, 0, 3, 0ms, true, warm);
    client->start(endpoint);
    run_until_done(io, warm, 1, deadline(10000ms));
    ASSERT_EQ(warm.answered, 3u) << warm.first_problem;
    client->close();
    io.run_for(10ms);
  }
  // The clients' sockets cost this process too: they are made first.
  PausingClient::Outcomes outcomes;
  std::vector<std::shared_ptr<PausingClient>> all;
  for (std::size_t i = 0; i < clients; ++i) {
    all.push_back(std::make_shared<PausingClient>(io, i, 1, 0ms, true, outcomes));
  }
  const std::size_t before = resident_bytes();
  const bool peak_known = reset_peak_resident();
  // In waves, so that the calls stay within what the host queues at once.
  constexpr std::size_t wave = 50;
  for (std::size_t first = 0; first < clients && outcomes.done == first; first += wave) {
    const std::size_t end = std::min(clients, first + wave);
    for (std::size_t i = first; i < end; ++i) all[i]->start(endpoint);
    run_until_done(io, outcomes, end, deadline(10000ms));
  }
  const std::size_t peak = peak_resident_bytes();
  const std::size_t idle = resident_bytes();
  ASSERT_EQ(outcomes.answered, clients) << outcomes.first_problem;
  const std::size_t idle_per_connection = (idle - std::min(idle, before)) / clients;
  const std::size_t peak_per_connection = (peak - std::min(peak, before)) / clients;
  const std::size_t goal = 2 * bare_connection_bytes;
  std::cout << clients << " idle keep-alive connections after a call with its body apart: "
            << idle_per_connection / 1024.0 << " KiB each idle, " << peak_per_connection / 1024.0
            << " KiB each at the peak (goal: at most " << goal / kib << " KiB, twice a bare Beast connection)\n";
  EXPECT_LE(idle_per_connection, goal);
  if (peak_known) {
    EXPECT_LE(peak_per_connection, goal);
  }
  for (auto& client : all) client->close();
}

// With four times the connection limit in connections that never send a
// byte (and connect again whenever one is closed), legit clients still get
// their answer: at least 95% of their calls within 1 s.
TEST(IdleConnectionsTest, SilentConnectionsAtFourTimesTheLimitDoNotDelayLegitClients) {
  const std::size_t limit = 64;
  if (!descriptors_for(5 * limit)) GTEST_SKIP() << "the hard descriptor limit is too low";
  ShortTimeoutService service(with_limit(limit));
  SilentCrowd crowd(service.port(), 4 * limit);
  const std::size_t calls = scaled(30, 15);
  std::size_t in_time = 0;
  std::vector<double> seconds;
  for (std::size_t i = 0; i < calls; ++i) {
    const auto began = Clock::now();
    const bool answered = good_client_answered(service.port(), deadline(1000ms));
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (answered) ++in_time;
    seconds.push_back(answered ? took : 1.0);
  }
  std::sort(seconds.begin(), seconds.end());
  const double share = static_cast<double>(in_time) / static_cast<double>(calls);
  std::cout << 4 * limit << " silent connections at a limit of " << limit << " (" << crowd.reconnects()
            << " closed and reopened): " << in_time << " of " << calls << " legit calls answered within "
            << deadline(1000ms).count() << " ms (" << share * 100 << "%; goal: at least 95%), median "
            << seconds[seconds.size() / 2] * 1000 << " ms\n";
  EXPECT_GE(share, 0.95);
}

// Keep-alive clients, half again as many as the limit allows, call with
// pauses of over a second on their connection: those over the limit wait
// for room, and no call is lost to a connection closed under it.
TEST(IdleConnectionsTest, KeepAliveCallsAfterAPauseAreNotLostAtTheLimit) {
  const std::size_t limit = 16;
  const std::size_t clients = limit + limit / 2;
  if (!descriptors_for(clients)) GTEST_SKIP() << "the hard descriptor limit is too low";
  ShortTimeoutService service(with_limit(limit));
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), service.port());
  boost::asio::io_context io;
  PausingClient::Outcomes outcomes;
  std::vector<std::shared_ptr<PausingClient>> all;
  for (std::size_t i = 0; i < clients; ++i) {
    all.push_back(std::make_shared<PausingClient>(io, i, 3, 1200ms, false, outcomes));
    all.back()->start(endpoint);
  }
  run_until_done(io, outcomes, clients, deadline(30000ms));
  std::cout << clients << " keep-alive clients at a limit of " << limit << ", pausing 1.2 s between calls: "
            << outcomes.answered << " of " << 3 * clients << " calls answered, " << outcomes.lost
            << " lost (goal: none)\n";
  EXPECT_EQ(outcomes.lost, 0u) << outcomes.first_problem;
  EXPECT_EQ(outcomes.wrong, 0u) << outcomes.first_problem;
  EXPECT_EQ(outcomes.answered, 3 * clients) << outcomes.first_problem;
  for (auto& client : all) client->close();
}

}  // namespace
}  // namespace kyzor::reliability
