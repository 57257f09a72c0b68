// Many keep-alive clients against the library's server with its default
// connection limit: 1,000 clients connect, all of them stay connected, and
// each makes several calls on its connection with pauses between them (so
// that many connections are idle at any moment). No connection may be
// closed under a client: every call gets its answer.
#include "ReliabilityHarness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/resource.h>

#include <iostream>
#include <memory>

namespace kyzor::reliability {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t clients = 1000;
constexpr int calls_per_client = 5;

struct Outcomes {
  std::size_t connected = 0;
  std::size_t answered = 0;        // 200 with the expected body
  std::size_t closed_before = 0;   // the connection closed before the answer
  std::size_t wrong = 0;           // another answer
  std::string first_problem;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(boost::asio::io_context& io, std::size_t index, Outcomes& outcomes, std::size_t& waiting_to_connect,
         std::vector<std::shared_ptr<Client>>& all)
      : socket_(io), timer_(io), index_(index), outcomes_(outcomes), waiting_(waiting_to_connect), all_(all) {}

  void connect(const tcp::endpoint& endpoint) {
    socket_.async_connect(endpoint, [self = shared_from_this()](const error_code& ec) {
      if (ec) {
        self->problem("connect: " + ec.message());
        return;
      }
      ++self->outcomes_.connected;
      // Every client connected, then all begin calling.
      if (--self->waiting_ == 0) {
        for (auto& client : self->all_) client->call();
      }
    });
  }

 private:
  void call() {
    if (!socket_.is_open()) return;
    const std::string value = std::to_string(index_ * 10 + static_cast<std::size_t>(call_));
    request_ = demo_call("echo", "[" + value + "]");
    expected_ = R"({"lhs":[{"kydata":[)" + value + R"(],"kysize":[1,1],"kytype":"double"}]})";
    boost::asio::async_write(socket_, boost::asio::buffer(request_), [self = shared_from_this()](const error_code& ec,
                                                                                                 std::size_t) {
      if (ec) {
        ++self->outcomes_.closed_before;
        self->problem("write: " + ec.message());
        return;
      }
      self->response_ = {};
      http::async_read(self->socket_, self->buffer_, self->response_,
                       [self](const error_code& e, std::size_t) { self->on_answer(e); });
    });
  }

  void on_answer(const error_code& ec) {
    if (ec) {
      ++outcomes_.closed_before;
      problem("read: " + ec.message());
      return;
    }
    if (response_.result_int() != 200 || response_.body() != expected_) {
      ++outcomes_.wrong;
      problem(std::to_string(response_.result_int()) + " " + response_.body());
      return;
    }
    ++outcomes_.answered;
    if (++call_ == calls_per_client) {
      error_code ignored;
      socket_.close(ignored);
      return;
    }
    // A pause of 0 to 1.2 s before the next call: connections stay open
    // and idle meanwhile.
    timer_.expires_after(std::chrono::milliseconds((index_ * 7 + static_cast<std::size_t>(call_) * 300) % 1200));
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->call();
    });
  }

  void problem(const std::string& what) {
    if (outcomes_.first_problem.empty()) {
      outcomes_.first_problem = "client " + std::to_string(index_) + ", call " + std::to_string(call_) + ": " + what;
    }
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const std::size_t index_;
  Outcomes& outcomes_;
  std::size_t& waiting_;
  std::vector<std::shared_ptr<Client>>& all_;
  int call_ = 0;
  std::string request_;
  std::string expected_;
  boost::beast::flat_buffer buffer_;
  http::response<http::string_body> response_;
};

TEST(KeepAliveClientsTest, AThousandClientsCallWithoutAConnectionClosedUnderThem) {
  // This process holds both ends of every connection, and the server takes
  // at most three quarters of the descriptor limit (after raising the soft
  // limit to the hard one).
  const rlim_t needed = 2 * clients + clients / 2 + 256;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max << "; " << clients
                 << " clients and their server connections need " << needed;
  }
  TestHost host;  // raises the soft limit as it starts

  boost::asio::io_context io;
  Outcomes outcomes;
  std::size_t waiting = clients;
  std::vector<std::shared_ptr<Client>> all;
  all.reserve(clients);
  for (std::size_t i = 0; i < clients; ++i) all.push_back(std::make_shared<Client>(io, i, outcomes, waiting, all));
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), host.port());
  for (auto& client : all) client->connect(endpoint);
  io.run_for(deadline(60000ms));
  all.clear();

  EXPECT_EQ(outcomes.connected, clients) << outcomes.first_problem;
  EXPECT_EQ(outcomes.closed_before, 0u) << outcomes.first_problem;
  EXPECT_EQ(outcomes.wrong, 0u) << outcomes.first_problem;
  EXPECT_EQ(outcomes.answered, clients * calls_per_client) << outcomes.first_problem;
  std::cout << clients << " keep-alive clients, " << outcomes.answered << " calls answered, "
            << outcomes.closed_before << " connections closed before an answer\n";
}

}  // namespace
}  // namespace kyzor::reliability
