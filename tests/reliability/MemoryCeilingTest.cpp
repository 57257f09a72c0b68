// Clients that post large bodies and never read their answers: each of 40
// clients posts a 50 MiB protobuf echo, leaves the answer unread, and posts
// again on a new connection shortly after the server closes its connection.
// Unbounded, the answers alone would come to 2,000 MiB. The server's peak
// resident memory must stay within its ceiling: the bound on the answers
// held, plus the bound on the bodies of the calls held (each call holds its
// body or, once answered, its answer), plus the call the host converts.
#include "ReliabilityHarness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <atomic>
#include <iostream>
#include <numeric>
#include <thread>

namespace kyzor::reliability {
namespace {

using boost::asio::ip::tcp;

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t body_bytes = 50 * mib;
constexpr std::size_t answer_bound = 100 * mib;
constexpr std::size_t queue_body_bound = 200 * mib;

std::string large_echo_request() {
  std::vector<double> values(body_bytes / sizeof(double));
  std::iota(values.begin(), values.end(), 0.0);
  return protobuf_demo_call("echo", values);
}

// Posts `request` and never reads the answer. When the server closes the
// connection (a refusal before the body was read, or a dropped answer),
// posts again on a new one a little later, as Retry-After asks (sooner
// here), until `stop`.
void never_reading_client(std::uint16_t port, const std::string& request, const std::atomic<bool>& stop,
                          std::atomic<std::size_t>& posts) {
  while (!stop) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (!ec) {
      // The stop closes the connection, which ends a write that blocks.
      boost::asio::write(socket, boost::asio::buffer(request), ec);
      if (!ec) ++posts;
    }
    while (!stop && !ec) {
      pollfd fd{socket.native_handle(), POLLRDHUP, 0};
      if (::poll(&fd, 1, 50) > 0 && (fd.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0) break;
    }
    for (int i = 0; i < 4 && !stop; ++i) std::this_thread::sleep_for(50ms);  // the client's pause
  }
}

TEST(MemoryCeilingTest, ClientsThatNeverReadTheirAnswersDoNotPassTheCeiling) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory, several times what the program touches, counts as resident";
#endif
  orv::config::HttpSettings settings;
  settings.max_answer_bytes = answer_bound;
  settings.stop_timeout = 2000ms;
  ShortTimeoutService service(settings, {}, orv::in_veltra::QueueLimits{1024, queue_body_bound});
  const std::string request = large_echo_request();
  ASSERT_GE(request.size(), body_bytes);

  const std::size_t before = resident_bytes();
  if (!reset_peak_resident()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> posts{0};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < scaled(40, 10); ++i) {
    clients.emplace_back([&] { never_reading_client(service.port(), request, stop, posts); });
  }
  // Long enough that, unbounded, the answers held would pass the ceiling
  // several times over.
  std::this_thread::sleep_for(deadline(8000ms));  // the clients' run
  const std::size_t peak = peak_resident_bytes();
  stop = true;
  service.stop();  // closes the clients' connections, which ends their writes
  for (auto& client : clients) client.join();

  // The answers held (the bound, and the one that passes it); the calls
  // held, each with its body or, once answered, its answer (as large here);
  // and the call the host converts: its body, its arrays and its answer.
  const std::size_t ceiling = answer_bound + body_bytes + queue_body_bound + 3 * body_bytes;
  EXPECT_LE(peak, before + ceiling + memory_margin(before))
      << "peak " << peak / mib << " MiB, " << before / mib << " MiB before";
  EXPECT_GT(posts, (answer_bound + queue_body_bound) / body_bytes) << "the clients should have passed the bounds";
  std::cout << posts << " posts of " << body_bytes / mib << " MiB by " << clients.size()
            << " clients that never read: peak resident memory " << (peak - std::min(peak, before)) / mib
            << " MiB above the " << before / mib << " MiB before; ceiling " << ceiling / mib << " MiB\n";
}

}  // namespace
}  // namespace kyzor::reliability
