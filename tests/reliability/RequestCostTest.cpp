// What one small call costs the process, and what an idle server costs:
// the heap allocations made on every thread while a warmed-up server
// answers echo of a scalar over a loopback connection, in JSON and in
// protobuf, and the CPU time of a server left idle.
//
// This program replaces the global allocation functions (operator new and
// delete; in plain builds also malloc, calloc, realloc and free, which the
// host arrays use), so it runs alone in its own executable. The client
// below allocates nothing while it counts: it sends prebuilt bytes and
// reads into a fixed buffer with plain socket calls.
#include "ReliabilityHarness.hpp"

#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/Server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// ------------------------------------------------------------ counting

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> allocated_bytes{0};

void count(std::size_t bytes) noexcept {
  if (!counting.load(std::memory_order_relaxed)) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocated_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

// The sanitizers bring allocators of their own; there only operator new is
// counted. Elsewhere the C allocation functions are counted as well, and
// operator new goes straight to glibc's allocator so that it is counted once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KYZOR_COUNT_MALLOC 0
#else
#define KYZOR_COUNT_MALLOC 1
#endif

#if KYZOR_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
  count(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  count(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  count(size);
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace {
void* raw_allocate(std::size_t size) noexcept { return __libc_malloc(size == 0 ? 1 : size); }
void raw_free(void* p) noexcept { __libc_free(p); }
}  // namespace
#else
namespace {
void* raw_allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
void raw_free(void* p) noexcept { std::free(p); }
}  // namespace
#endif

namespace {

void* counted_new(std::size_t size) {
  count(size);
  if (void* p = raw_allocate(size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_new(std::size_t size, std::align_val_t alignment) {
  count(size);
  void* p = nullptr;
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  count(size);
  return raw_allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  count(size);
  return raw_allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return counted_aligned_new(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return counted_aligned_new(size, alignment); }
void operator delete(void* p) noexcept { raw_free(p); }
void operator delete[](void* p) noexcept { raw_free(p); }
void operator delete(void* p, std::size_t) noexcept { raw_free(p); }
void operator delete[](void* p, std::size_t) noexcept { raw_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kyzor::reliability {
namespace {

// The most allocations one small call may make, on all threads together,
// with the server's defaults (its inspector on, the history kept): the
// request path costs 28 in JSON and 27 in protobuf now. Lower it as the
// path gets lighter.
constexpr double allocation_budget = 30;

// A keep-alive client that posts one prebuilt request over and over and
// reads each answer into a fixed buffer, allocating nothing per call.
class BareClient {
 public:
  explicit BareClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The server's answers are read with a deadline, so that a lost answer
    // fails the test instead of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~BareClient() { ::close(fd_); }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // Sends `request` and reads one answer; returns its status line and body
  // as views into the buffer (valid until the next call), or an empty
  // status when the exchange failed.
  struct Answer {
    std::string_view status;
    std::string_view body;
  };
  Answer call(std::string_view request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
      sent += static_cast<std::size_t>(n);
    }
    std::size_t have = 0;
    std::size_t head_end = std::string_view::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end != std::string_view::npos && have >= head_end + 4 + length) break;
      if (have == sizeof buffer_) return {};
      const ssize_t n = ::recv(fd_, buffer_ + have, sizeof buffer_ - have, 0);
      if (n <= 0) return {};
      have += static_cast<std::size_t>(n);
      if (head_end == std::string_view::npos) {
        head_end = std::string_view(buffer_, have).find("\r\n\r\n");
        if (head_end != std::string_view::npos) length = content_length(std::string_view(buffer_, head_end));
      }
    }
    const std::string_view all(buffer_, have);
    return {all.substr(0, all.find("\r\n")), all.substr(head_end + 4, length)};
  }

 private:
  static std::size_t content_length(std::string_view head) {
    constexpr std::string_view field = "\r\nContent-Length: ";
    const std::size_t at = head.find(field);
    if (at == std::string_view::npos) return 0;
    return std::strtoull(head.data() + at + field.size(), nullptr, 10);
  }

  int fd_;
  char buffer_[64 * 1024];
};

// A started server with the demo functions and no listeners, as a host
// that only serves.
class RequestCostTest : public testing::Test {
 protected:
  void SetUp() override {
    start_host_queue();
    server_ = std::make_unique<orv::in_veltra::Server>(0);
    orv::in_veltra::ComponentDefinition demo;
    demo.functions = {"echo"};
    server_->add_component("demo", demo);
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->get_port()); }

  std::unique_ptr<orv::in_veltra::Server> server_;
};

struct CallCase {
  std::string name;
  std::string request;             // the whole HTTP request of the call
  std::string_view answer_starts;  // what the answer's body begins with

  friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

class SmallCallAllocationTest : public RequestCostTest, public testing::WithParamInterface<CallCase> {};

TEST_P(SmallCallAllocationTest, StaysWithinBudget) {
  const CallCase& c = GetParam();
  const std::string& request = c.request;
  BareClient client(port());
  // Warm up: the first calls fill caches, thread-local state and handler
  // memory that later calls reuse.
  for (int i = 0; i < 200; ++i) {
    const BareClient::Answer answer = client.call(request);
    ASSERT_EQ(answer.status, "HTTP/1.1 200 OK");
    ASSERT_EQ(answer.body.substr(0, c.answer_starts.size()), c.answer_starts);
  }
  // Counted over many calls on one connection: the work the server does
  // after an answer has gone out (ready for the next request) falls inside
  // the window of the next call.
  constexpr int calls = 500;
  allocations = 0;
  allocated_bytes = 0;
  bool all_answered = true;
  counting = true;
  for (int i = 0; i < calls; ++i) all_answered = client.call(request).status == "HTTP/1.1 200 OK" && all_answered;
  counting = false;
  ASSERT_TRUE(all_answered);
  const double per_call = static_cast<double>(allocations.load()) / calls;
  const double bytes_per_call = static_cast<double>(allocated_bytes.load()) / calls;
  RecordProperty("allocations_per_call", std::to_string(per_call));
  RecordProperty("bytes_per_call", std::to_string(bytes_per_call));
  EXPECT_LE(per_call, allocation_budget) << bytes_per_call << " bytes per call";
}

INSTANTIATE_TEST_SUITE_P(
    EchoOfAScalar, SmallCallAllocationTest,
    testing::Values(CallCase{"Json", demo_call("echo", "[1]"), R"({"lhs":[{"kydata":[1])"},
                    CallCase{"Protobuf", protobuf_demo_call("echo", {1.0}), ""}),
    [](const auto& info) { return info.param.name; });

// A server that has answered calls and then has nothing to do uses no CPU:
// none of its threads keeps spinning or polling.
TEST_F(RequestCostTest, IdleServerUsesNoCpu) {
  const std::string request = demo_call("echo", "[1]");
  {
    BareClient client(port());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(client.call(request).status, "HTTP/1.1 200 OK");
  }
  const auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double before = cpu_seconds();
  // A measuring window, not a wait for an event: the server is left alone.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = cpu_seconds() - before;
  RecordProperty("idle_cpu_seconds", std::to_string(used));
  // A thread that spins takes a whole second here; a few wake-ups take
  // well under a millisecond.
  EXPECT_LT(used, 0.1);
}

}  // namespace
}  // namespace kyzor::reliability
