// Slow clients at the connection limit: as many attacking connections as
// the limit allows send their header blocks slowly, send their bodies
// slowly, or read their answers slowly, and open a new connection at once
// whenever the server closes one; meanwhile a legitimate client calls
// again and again, each call on a new connection. At least 95% of its calls
// must be answered, each within a second.
//
// The service runs with a small connection limit (64) and a short grace and
// minimum rate, so that the attack fills the limit at once and the rates
// act within the test; the attackers keep twice the minimum rate, so that
// only making room at the limit lets the legitimate client in.
#include "ReliabilityHarness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

namespace kyzor::reliability {
namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

// 64, halved under the sanitizers (whose slow host calls and copies would
// otherwise measure the host queue more than the connections).
const std::size_t connection_limit = scaled(64, 16);
constexpr std::size_t min_rate = 1024;  // bytes per second
// The attackers' pace: 100 bytes every 50 ms, twice the minimum rate.
constexpr std::size_t step_bytes = 100;
constexpr std::chrono::milliseconds step_interval{50};

enum class Attack { slow_headers, slow_body, slow_read };

// A call whose answer, 5 MiB of protobuf, is more than the socket buffers
// take (up to 4 MiB by default), for little host time: an echo.
const std::string& large_answer_request() {
  static const std::string request = protobuf_demo_call("echo", std::vector<double>(5 * 1024 * 1024 / 8, 0.5));
  return request;
}

struct AttackCase {
  const char* name;
  Attack attack;
  friend void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }
};

// The attacking connections, on an I/O thread of their own.
class Attackers {
 public:
  Attackers(std::uint16_t port, Attack attack, std::size_t count) : port_(port), attack_(attack) {
    for (std::size_t i = 0; i < count; ++i) {
      attackers_.push_back(std::make_shared<One>(*this));
      attackers_.back()->start();
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Attackers() {
    boost::asio::post(io_, [this] {
      for (auto& one : attackers_) one->stop();
    });
    work_.reset();
    thread_.join();
  }
  // Connections made so far, and those the server closed.
  std::size_t connections() const { return connections_; }
  // Attackers under way on a connection: sending their request slowly, or
  // reading its answer slowly once it has begun.
  std::size_t holding() const { return holding_; }
  std::size_t closed_by_server() const { return closed_by_server_; }

 private:
  class One : public std::enable_shared_from_this<One> {
   public:
    explicit One(Attackers& owner) : owner_(owner), socket_(owner.io_), timer_(owner.io_) {}

    void start() {
      if (stopped_) return;
      error_code ignored;
      socket_.close(ignored);
      socket_.open(tcp::v4(), ignored);
      if (owner_.attack_ == Attack::slow_read) {
        // A small window, so that the answer waits in the server, not in
        // socket buffers.
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024), ignored);
      }
      const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), owner_.port_);
      socket_.async_connect(endpoint, [self = shared_from_this()](const error_code& ec) {
        if (ec) {
          self->restart_later();
          return;
        }
        ++self->owner_.connections_;
        self->begin();
      });
    }
    void stop() {
      stopped_ = true;
      error_code ignored;
      timer_.cancel();
      socket_.close(ignored);
    }

   private:
    void begin() {
      const std::uint64_t generation = ++generation_;
      std::string head;
      switch (owner_.attack_) {
        case Attack::slow_headers:
          head = "POST /demo/echo HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
          break;
        case Attack::slow_body:
          head = "POST /demo/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                 "Content-Length: 10000000\r\n\r\n";  // within the bound on the bodies held
          break;
        case Attack::slow_read:
          head = large_answer_request();  // copied: each write keeps its own bytes
          break;
      }
      auto text = std::make_shared<std::string>(std::move(head));
      boost::asio::async_write(socket_, boost::asio::buffer(*text),
                               [self = shared_from_this(), text, generation](const error_code& ec, std::size_t) {
                                 if (ec) return self->gone(generation);
                                 if (self->owner_.attack_ != Attack::slow_read) self->hold();
                                 self->step(generation);
                               });
      if (owner_.attack_ != Attack::slow_read) watch(generation);
    }
    // Sends (or reads) one step, then waits for the next.
    void step(std::uint64_t generation) {
      if (generation != generation_) return;
      timer_.expires_after(step_interval);
      timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
        if (ec || generation != self->generation_) return;
        if (self->owner_.attack_ == Attack::slow_read) {
          // A close shows only after the answer's bytes already received
          // have been read: look for the end of the stream first.
          pollfd fd{self->socket_.native_handle(), POLLRDHUP, 0};
          if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0) {
            return self->gone(generation);
          }
          self->socket_.async_read_some(boost::asio::buffer(self->area_.data(), step_bytes),
                                        [self, generation](const error_code& e, std::size_t) {
                                          if (e) return self->gone(generation);
                                          self->hold();
                                          self->step(generation);
                                        });
        } else {
          const char pad = self->owner_.attack_ == Attack::slow_headers ? 'p' : '1';
          auto bytes = std::make_shared<std::string>(step_bytes, pad);
          boost::asio::async_write(self->socket_, boost::asio::buffer(*bytes),
                                   [self, bytes, generation](const error_code& e, std::size_t) {
                                     if (e) return self->gone(generation);
                                     self->step(generation);
                                   });
        }
      });
    }
    // Reads whatever the server sends (an error answer), to see it close.
    void watch(std::uint64_t generation) {
      socket_.async_read_some(boost::asio::buffer(area_), [self = shared_from_this(), generation](const error_code& ec,
                                                                                                  std::size_t) {
        if (ec) return self->gone(generation);
        self->watch(generation);
      });
    }
    void hold() {
      if (!holding_) ++owner_.holding_;
      holding_ = true;
    }
    void gone(std::uint64_t generation) {
      if (generation != generation_ || stopped_) return;
      ++generation_;
      if (holding_) --owner_.holding_;
      holding_ = false;
      ++owner_.closed_by_server_;
      timer_.cancel();
      start();  // at once, to keep the pressure on
    }
    void restart_later() {
      timer_.expires_after(std::chrono::milliseconds(10));
      timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->start();
      });
    }

    Attackers& owner_;
    tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
    bool holding_ = false;
    std::array<char, 16 * 1024> area_{};
  };

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  const std::uint16_t port_;
  const Attack attack_;
  std::vector<std::shared_ptr<One>> attackers_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> holding_{0};
  std::atomic<std::size_t> closed_by_server_{0};
  std::thread thread_;
};

class SlowClientsTest : public testing::TestWithParam<AttackCase> {};

TEST_P(SlowClientsTest, LegitimateCallsAreAnsweredWithinASecondAtTheConnectionLimit) {
#if defined(__SANITIZE_THREAD__)
  if (GetParam().attack == Attack::slow_read) {
    GTEST_SKIP() << "under ThreadSanitizer the slow readers' 5 MiB calls take too long to hold the limit; "
                    "the plain and AddressSanitizer builds measure this case";
  }
#endif
  orv::config::HttpSettings settings;
  settings.max_connections = connection_limit;
  settings.header_timeout = settings.body_timeout = settings.write_timeout = 3000ms;
  settings.stop_timeout = 4000ms;
  settings.min_rate_grace = 500ms;
  settings.min_bytes_per_second = min_rate;
  ShortTimeoutService service(settings);

  Attackers attackers(service.port(), GetParam().attack, connection_limit);
  // The attack holds every connection before the legitimate client begins
  // (slow readers once their answers have begun: the host has run their
  // calls).
  for (const auto give_up = Clock::now() + deadline(8000ms);
       attackers.holding() < connection_limit && Clock::now() < give_up;) {
    std::this_thread::yield();
  }
  ASSERT_GE(attackers.holding(), connection_limit);

  const auto answer_limit = deadline(1000ms);
  std::size_t calls = 0, answered = 0;
  Clock::duration longest{};
  for (const auto until = Clock::now() + scaled(4000, 2000) * 1ms; Clock::now() < until;) {
    const auto began = Clock::now();
    const bool ok = good_client_answered(service.port(), answer_limit);
    const auto took = Clock::now() - began;
    ++calls;
    if (ok && took <= answer_limit) ++answered;
    longest = std::max(longest, took);
  }
  EXPECT_GE(answered * 100, calls * 95) << answered << " of " << calls << " calls answered in time";
  EXPECT_GT(attackers.closed_by_server(), 0u);
  std::cout << GetParam().name << ": " << answered << " of " << calls << " legitimate calls answered within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answer_limit).count() << " ms (longest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms); "
            << attackers.connections() << " attacking connections, " << attackers.closed_by_server()
            << " of them closed by the server\n";
}

INSTANTIATE_TEST_SUITE_P(Attacks, SlowClientsTest,
                         testing::Values(AttackCase{"SlowHeaders", Attack::slow_headers},
                                         AttackCase{"SlowBody", Attack::slow_body},
                                         AttackCase{"SlowRead", Attack::slow_read}),
                         [](const testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kyzor::reliability
