// Calls nobody waits for. A client that goes away (closes, resets or
// half-closes its connection) while its call waits behind another one or
// while it runs: a waiting call never runs (a half-closed client reads the
// cancel's answer). A reset stops a running call and drops the requests
// pipelined behind; an end of the client's side right after its request (a
// close or a half-close, which the server cannot tell apart) lets it run to
// its end: a half-closed client reads its answer and those of the requests
// it pipelined, a closed one gets none and its pipelined requests never
// run (one that goes away while its answer is written: HostileClientsTest;
// one that gives up after waiting: the e2e tests). A flood past the server's bounds on the calls it holds and on
// their bodies' bytes: the requests past them are answered 503 with
// Retry-After before their bodies are read, every request is answered once,
// and the queue drains with memory back to its level; a request that can
// never succeed gets its own answer (404, 413) rather than the busy one. A
// stop while a host function ignores its cancel ends within the stop
// timeout.
//
// Two host functions of this test stand in for the host's work: "gate" runs
// until the test opens the gate (or, unless told to ignore it, until it is
// cancelled), "counted" counts its calls and returns its input.
#include "ReliabilityHarness.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"
#include "matrix/typed_array.hpp"
#include "orv/config/HttpSettings.hpp"
#include "veltra/host/HostRuntime.hpp"

#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

namespace kyzor::reliability {
namespace {

using veltra::host::HostCall;

// What the gate function waits for; one gate for the process.
class Gate {
 public:
  void close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    entered_ = left_ = 0;
  }
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` calls have entered (or left) the gate.
  bool entered(int count) { return wait([&] { return entered_ >= count; }); }
  bool left(int count) { return wait([&] { return left_ >= count; }); }
  int left_now() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return left_;
  }

  HostCall::Outputs run(HostCall& call) {
    const bool ignore_cancel = hyGetClassID(call.input(0)) == hyLOGICAL_CLASS &&
                               matrix::typed_array<const hyLogical>(call.input(0))[0];
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    while (!open_) {
      if (!ignore_cancel && call.cancelled()) {
        ++left_;
        changed_.notify_all();
        lock.unlock();
        veltra::host::host_error("test:gate:cancelled", "The gate was cancelled.");
      }
      changed_.wait_for(lock, 2ms);
    }
    ++left_;
    changed_.notify_all();
    HostCall::Outputs outputs;
    outputs.push_back(matrix::from_veltra(hyCreateDoubleScalar(1)));
    return outputs;
  }

 private:
  template <class Ready>
  bool wait(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline(5000ms), ready);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
  int entered_ = 0;    // guarded by mutex_
  int left_ = 0;       // guarded by mutex_
};

Gate gate;
std::atomic<int> counted_calls{0};

void register_test_functions() {
  static const bool registered = [] {
    start_host_queue();
    auto& runtime = cmddistributor::CmdDistributor::instance().runtime();
    runtime.register_function("gate", __FILE__, __LINE__, [](HostCall& call) { return gate.run(call); });
    runtime.register_function("counted", __FILE__, __LINE__, [](HostCall& call) {
      ++counted_calls;
      HostCall::Outputs outputs;
      outputs.push_back(matrix::from_veltra(hyDuplicateArray(call.input(0))));
      return outputs;
    });
    return true;
  }();
  (void)registered;
}

const std::vector<std::string> test_functions = {"gate", "counted", "magic", "echo"};

// The functions are the component "test" of TestHost, "demo" of ShortTimeoutService.
std::string gate_call(bool ignore_cancel, const std::string& component = "test") {
  return post_request("/" + component + "/gate",
                      std::string("{\"nargout\":1,\"rhs\":[") + (ignore_cancel ? "true" : "false") + "]}");
}
// A call of counted whose body is `body_bytes` long (at least 40), its text
// starting with `mark`.
std::string counted_body(const std::string& mark, std::size_t body_bytes = 40) {
  const std::string head = "{\"nargout\":1,\"rhs\":[\"" + mark;
  const std::string tail = "\"]}";
  return head + std::string(body_bytes - head.size() - tail.size(), 'x') + tail;
}
std::string counted_call(const std::string& mark, std::size_t body_bytes = 40, const std::string& component = "test") {
  return post_request("/" + component + "/counted", counted_body(mark, body_bytes));
}

// Waits, polling, until `done()` holds; false when it did not in time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = deadline(5000ms)) {
  for (const auto give_up = Clock::now() + limit; !done();) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The done events a server announced, and the requests it started.
class DoneEvents {
 public:
  explicit DoneEvents(orv::in_veltra::Server& server) {
    subscription_ = server.listen_for_requests([this](const orv::in_veltra::RequestEvent& e) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (const auto* done = boost::get<orv::in_veltra::RequestDoneInfo>(&e)) {
        dones_.push_back(*done);
      } else {
        ++starts_;
      }
    });
    record_subscription_ = server.listen_for_records([this](const orv::in_veltra::RequestRecord& r) {
      const std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(r);
    });
  }
  ~DoneEvents() {
    subscription_.cancel();
    record_subscription_.cancel();
  }
  std::vector<orv::in_veltra::RequestDoneInfo> dones() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dones_;
  }
  std::size_t starts() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  std::vector<orv::in_veltra::RequestRecord> records() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // The outcome of the record of request `number` once it has come;
  // "no record" if it does not come in time.
  std::string outcome_of(std::uint64_t number) {
    std::string outcome = "no record";
    eventually([&] {
      for (const auto& r : records()) {
        if (r.request_id == number) outcome = orv::in_veltra::outcome_name(r.outcome);
      }
      return outcome != "no record";
    });
    return outcome;
  }

 private:
  std::mutex mutex_;
  std::vector<orv::in_veltra::RequestDoneInfo> dones_;  // guarded by mutex_
  std::size_t starts_ = 0;                              // guarded by mutex_
  std::vector<orv::in_veltra::RequestRecord> records_;  // guarded by mutex_
  orv::in_veltra::Subscription subscription_;
  orv::in_veltra::Subscription record_subscription_;
};

class AbandonedCallsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    register_test_functions();
    host_ = new TestHost;
    host_->add_component("test", test_functions);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    gate.close();
    counted_calls = 0;
  }
  void TearDown() override {
    gate.open();
    host_->server().set_queue_limits({});
    EXPECT_TRUE(eventually([] { return host_->server().queue_status().calls == 0; })) << "the queue drains";
    EXPECT_EQ(host_->server().queue_status().body_bytes, 0u);
  }
  static std::uint16_t port() { return host_->port(); }
  static orv::in_veltra::Server& server() { return host_->server(); }
  static TestHost* host_;
};
TestHost* AbandonedCallsTest::host_ = nullptr;

// The ways a client goes away, and what becomes of its calls.
struct GoneCase {
  std::string name;
  enum { close, reset, half_close } how;
  bool stops_running_call;  // a reset: the connection is gone at once
  bool reads_answers;       // a half-close: the client still reads
  friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
};

void go_away(Connection& c, const GoneCase& way) {
  boost::system::error_code ignored;
  switch (way.how) {
    case GoneCase::close: c.close(); break;
    case GoneCase::reset:
      c.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
      c.close();
      break;
    case GoneCase::half_close: c.half_close(); break;
  }
}

class ClientGoneTest : public AbandonedCallsTest, public testing::WithParamInterface<GoneCase> {};

TEST_P(ClientGoneTest, WhileItsCallWaitsBehindARunningOneItNeverRuns) {
  DoneEvents events(server());
  Connection running(port(), deadline(5000ms));
  ASSERT_TRUE(running.connect());
  ASSERT_TRUE(running.write(gate_call(false)));
  ASSERT_TRUE(gate.entered(1));
  Connection waiting(port(), deadline(5000ms));
  ASSERT_TRUE(waiting.connect());
  ASSERT_TRUE(waiting.write(counted_call("waiting")));
  ASSERT_TRUE(eventually([] {
    return server().queue_status().calls == 2 && cmddistributor::CmdDistributor::instance().queued() == 1;
  }));

  go_away(waiting, GetParam());
  // Taken out of the host queue at once, while the gate still holds the host.
  ASSERT_TRUE(eventually([&] { return events.dones().size() == 1; }));
  EXPECT_EQ(cmddistributor::CmdDistributor::instance().queued(), 0u);
  const orv::in_veltra::RequestDoneInfo done = events.dones()[0];
  EXPECT_EQ(events.outcome_of(done.request_id), "cancelled_for_client");
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->message, "Call cancelled: the client went away.");
  EXPECT_TRUE(eventually([] { return server().queue_status().calls == 1; }));
  if (GetParam().reads_answers) {
    // The cancel's host error is the request's answer, and the last.
    const Reply cancelled = waiting.read_response();
    ASSERT_EQ(cancelled.outcome, Reply::answered) << cancelled.error;
    EXPECT_EQ(cancelled.status, 200u);  // a host error
    EXPECT_NE(cancelled.body.find("Call cancelled: the client went away."), std::string::npos) << cancelled.body;
    EXPECT_TRUE(waiting.wait_closed());
  }

  gate.open();
  const Reply reply = running.read_response();
  EXPECT_EQ(reply.status, 200u) << reply.error;
  EXPECT_TRUE(good_client_answered(port()));
  EXPECT_EQ(counted_calls, 0) << "the call never ran";
  EXPECT_EQ(events.starts(), 2u) << "the gate's and the good client's";
}

TEST_P(ClientGoneTest, WhileItsCallRunsAResetEndsItEarlyAndAnEndLetsItFinish) {
  DoneEvents events(server());
  const auto began = Clock::now();
  Connection c(port(), deadline(5000ms));
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.write(gate_call(false)));
  ASSERT_TRUE(gate.entered(1));
  go_away(c, GetParam());
  if (GetParam().stops_running_call) {
    ASSERT_TRUE(gate.left(1)) << "the gate, never opened, was cancelled";
    ASSERT_TRUE(eventually([&] { return events.dones().size() == 1; }));
    const orv::in_veltra::RequestDoneInfo done = events.dones()[0];
    EXPECT_EQ(events.outcome_of(done.request_id), "cancelled_for_client");
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->identifier, "test:gate:cancelled");
    EXPECT_LT(Clock::now() - began, deadline(2000ms));
    EXPECT_TRUE(good_client_answered(port()));
    return;
  }
  // A call that waits behind the gate, from a client that ends its side
  // after the first one did: once it is taken out, the server has seen the
  // first client's end too, and the gate still runs.
  Connection behind(port(), deadline(5000ms));
  ASSERT_TRUE(behind.connect());
  ASSERT_TRUE(behind.write(counted_call("behind")));
  ASSERT_TRUE(eventually([] { return cmddistributor::CmdDistributor::instance().queued() == 1; }));
  behind.half_close();
  ASSERT_TRUE(eventually([&] { return events.dones().size() == 1; }));
  EXPECT_EQ(gate.left_now(), 0) << "the running call was not asked to stop";
  gate.open();
  if (GetParam().reads_answers) {
    const Reply reply = c.read_response();
    ASSERT_EQ(reply.outcome, Reply::answered) << reply.error;
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_TRUE(c.wait_closed());
  }
  ASSERT_TRUE(eventually([&] { return events.dones().size() == 2; }));
  EXPECT_FALSE(events.dones()[1].error) << "the gate ran to its end";
  EXPECT_TRUE(good_client_answered(port()));
  EXPECT_EQ(counted_calls, 0);
}

TEST_P(ClientGoneTest, RequestsPipelinedBehindARunningOne) {
  DoneEvents events(server());
  Connection c(port(), deadline(5000ms));
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.write(gate_call(false) + counted_call("second") + counted_call("third")));
  ASSERT_TRUE(gate.entered(1));
  go_away(c, GetParam());
  if (GetParam().stops_running_call) {
    ASSERT_TRUE(eventually([&] { return events.dones().size() == 1; }));
    EXPECT_EQ(events.outcome_of(events.dones()[0].request_id), "cancelled_for_client");
  } else {
    gate.open();
  }
  if (GetParam().reads_answers) {
    // Each request it sent before its end is answered, in order.
    for (const std::string mark : {"", "second", "third"}) {
      const Reply reply = c.read_response();
      ASSERT_EQ(reply.outcome, Reply::answered) << reply.error;
      EXPECT_EQ(reply.status, 200u) << reply.body;
      EXPECT_NE(reply.body.find(mark), std::string::npos) << reply.body;
    }
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(counted_calls, 2);
    return;
  }
  // A later call runs after anything the connection could still have queued.
  EXPECT_TRUE(good_client_answered(port()));
  // The good call's end event may follow its answer on the wire.
  EXPECT_TRUE(eventually([&] { return events.dones().size() == 2u; }));
  EXPECT_EQ(counted_calls, 0) << "the requests pipelined behind were dropped";
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientGoneTest,
                         testing::Values(GoneCase{"Closed", GoneCase::close, false, false},
                                         GoneCase{"Reset", GoneCase::reset, true, false},
                                         GoneCase{"HalfClosed", GoneCase::half_close, false, true}),
                         [](const auto& info) { return info.param.name; });

// A flood past one of the bounds while the gate holds the host: the
// requests past it are answered 503 at once, the others when the host is
// free; each exactly once; then the queue drains and memory is back.
struct FloodCase {
  std::string name;
  orv::in_veltra::QueueLimits limits;
  std::size_t body_bytes;  // of each request
  std::size_t clients;
  std::size_t admitted;  // beside the gate's call
  std::string bound;     // in the reason of a refusal
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
class QueueBoundTest : public AbandonedCallsTest, public testing::WithParamInterface<FloodCase> {
 protected:
  struct Figures {
    std::size_t results = 0;
    std::size_t refusals = 0;
  };
  // One flood; every answer checked.
  Figures flood(const FloodCase& c) {
    Figures figures;
    server().set_queue_limits(c.limits);
    Connection holder(port(), deadline(5000ms));
    EXPECT_TRUE(holder.connect());
    EXPECT_TRUE(holder.write(gate_call(false)));
    EXPECT_TRUE(gate.entered(1));
    const std::uint64_t logged = host_->counters()->call_log_records;
    std::vector<std::unique_ptr<Connection>> clients;
    for (std::size_t i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<Connection>(port(), deadline(10000ms)));
      EXPECT_TRUE(clients.back()->connect());
      EXPECT_TRUE(clients.back()->write(counted_call("r" + std::to_string(i) + ":", c.body_bytes)));
    }
    // The refusals are logged (answered) while the admitted calls wait.
    EXPECT_TRUE(eventually([&] { return host_->counters()->call_log_records - logged == c.clients - c.admitted; }));
    const orv::in_veltra::QueueStatus held = server().queue_status();
    EXPECT_EQ(held.calls, c.admitted + 1);
    EXPECT_GE(held.body_bytes, c.admitted * c.body_bytes);
    EXPECT_LE(held.body_bytes, c.limits.body_bytes);
    gate.open();
    EXPECT_EQ(holder.read_response().status, 200u);
    for (std::size_t i = 0; i < c.clients; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      const Reply reply = clients[i]->read_response();
      EXPECT_EQ(reply.outcome, Reply::answered) << reply.error;
      if (reply.status == 200) {
        ++figures.results;
        EXPECT_NE(reply.body.find("\"r" + std::to_string(i) + ":x"), std::string::npos) << "its own answer";
        continue;
      }
      ++figures.refusals;
      EXPECT_EQ(reply.status, 503u);
      EXPECT_EQ(reply.retry_after, "1");
      EXPECT_EQ(reply.body.rfind("service_busy: ", 0), 0u) << reply.body;
      EXPECT_NE(reply.body.find(c.bound), std::string::npos) << reply.body;
      EXPECT_TRUE(clients[i]->wait_closed()) << "nothing more on a refused connection";
    }
    // Each answered once: the admitted ones also logged once each.
    EXPECT_TRUE(eventually([&] { return host_->counters()->call_log_records - logged == c.clients + 1; }));
    EXPECT_TRUE(eventually([] { return server().queue_status().calls == 0; }));
    EXPECT_EQ(server().queue_status().body_bytes, 0u);
    gate.close();
    return figures;
  }
};

TEST_P(QueueBoundTest, FloodPastTheBoundIsRefusedWithRetryAfterAndDrains) {
  const FloodCase& c = GetParam();
  flood(c);  // settles the allocator and the threads
  counted_calls = 0;
  const std::size_t resident_before = resident_bytes();
  const Figures figures = flood(c);
  EXPECT_EQ(figures.results, c.admitted);
  EXPECT_EQ(figures.refusals, c.clients - c.admitted);
  EXPECT_EQ(counted_calls, static_cast<int>(c.admitted)) << "only the admitted calls ran";
  const std::size_t resident_after = resident_after_settling(resident_before);
  EXPECT_LE(resident_after, resident_before + memory_margin(resident_before));
  std::cout << c.name << ": " << c.clients << " calls, " << figures.results << " answered, " << figures.refusals
            << " refused 503; resident memory " << (resident_before >> 20) << " MiB before, "
            << (resident_after >> 20) << " MiB after\n";
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, QueueBoundTest,
    testing::Values(FloodCase{.name = "Calls", .limits = {8, std::size_t{1} << 30}, .body_bytes = 1024,
                              .clients = 48, .admitted = 7, .bound = "bound on calls"},
                    FloodCase{.name = "BodyBytes", .limits = {1024, 8u << 20}, .body_bytes = 1u << 20,
                              .clients = 24, .admitted = 7, .bound = "bytes on the bodies"}),
    [](const auto& info) { return info.param.name; });

// The refusals come before the body is read. A body announced and never
// sent, and a chunked body that grows and never ends, both larger than the
// whole bound on body bytes, can never be taken: 413 at once. A body that
// fits the bound but not the room left beside a body held is busy: 503.
TEST_F(AbandonedCallsTest, RefusalComesBeforeTheBodyIsRead) {
  server().set_queue_limits({1024, 1u << 20});
  const std::string head = "POST /test/counted HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  {
    Connection c(port(), deadline(3000ms));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.write(head + "Content-Length: 2000000\r\n\r\n"));
    const Reply reply = c.read_response();
    EXPECT_EQ(reply.status, 413u) << reply.error;
    EXPECT_EQ(reply.retry_after, "");
    EXPECT_EQ(reply.body.rfind("payload_too_large: the body exceeds the size limit\n", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find("A body of 2000000 bytes is larger than the bound of 1048576 bytes"), std::string::npos)
        << reply.body;
  }
  {
    Connection c(port(), deadline(3000ms));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.write(head + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "96000\r\n" + std::string(0x96000, 'x') + "\r\n";  // 600 KiB
    ASSERT_TRUE(c.write(chunk));
    ASSERT_TRUE(c.write(chunk));  // passes 1 MiB; the body has no end
    const Reply reply = c.read_response();
    EXPECT_EQ(reply.status, 413u) << reply.error;
    EXPECT_EQ(reply.body.rfind("payload_too_large: the body exceeds the size limit\n", 0), 0u) << reply.body;
  }
  {
    // 600 KB announced and held (its body never comes), then 600 KB more.
    Connection holder(port(), deadline(3000ms));
    ASSERT_TRUE(holder.connect());
    ASSERT_TRUE(holder.write(head + "Content-Length: 600000\r\n\r\n"));
    ASSERT_TRUE(eventually([] { return server().queue_status().body_bytes == 600000; }));
    Connection c(port(), deadline(3000ms));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.write(head + "Content-Length: 600000\r\n\r\n"));
    const Reply reply = c.read_response();
    EXPECT_EQ(reply.status, 503u) << reply.error;
    EXPECT_EQ(reply.retry_after, "1");
    EXPECT_EQ(reply.body,
              "service_busy: a body of 600000 bytes would pass the bound of 1048576 bytes on the bodies of the calls "
              "it holds (600000 held)\n");
  }
  EXPECT_EQ(counted_calls, 0);
  EXPECT_TRUE(good_client_answered(port()));
}

// While the bound on calls is reached, a request that can never succeed
// gets its own answer, not the busy one that would have it retried: its
// component and function are looked up, and its announced body measured
// against the whole bound, first; before the body is read. (A chunked
// body's size is known only as it arrives: at its header, while the server
// is busy, it may still fit later.)
struct DefinitiveCase {
  std::string name;
  std::string target;
  bool chunked;
  std::size_t body_bytes;  // announced (Content-Length) or sent in one chunk
  unsigned status;
  std::string first_line;
  std::string reason;  // in the lines after it
};
void PrintTo(const DefinitiveCase& c, std::ostream* os) { *os << c.name; }
class DefinitiveRefusalTest : public AbandonedCallsTest, public testing::WithParamInterface<DefinitiveCase> {};

TEST_P(DefinitiveRefusalTest, IsAnsweredAsItselfWhileTheServerIsBusy) {
  const DefinitiveCase& c = GetParam();
  server().set_queue_limits({1, 1u << 20});
  Connection holder(port(), deadline(5000ms));
  ASSERT_TRUE(holder.connect());
  ASSERT_TRUE(holder.write(gate_call(false)));
  ASSERT_TRUE(gate.entered(1));

  Connection client(port(), deadline(5000ms));
  ASSERT_TRUE(client.connect());
  std::string request = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (c.chunked) {
    request += "Transfer-Encoding: chunked\r\n\r\n";
    if (c.body_bytes > 0) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", c.body_bytes);
      request += size + std::string(c.body_bytes, 'x') + "\r\n";  // no last chunk: the body never ends
    }
  } else {
    request += "Content-Length: " + std::to_string(c.body_bytes) + "\r\n\r\n";  // the body never comes
  }
  ASSERT_TRUE(client.write(request));
  const Reply reply = client.read_response();
  EXPECT_EQ(reply.status, c.status) << reply.error << reply.body;
  EXPECT_EQ(reply.body.substr(0, reply.body.find('\n')), c.first_line) << reply.body;
  EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
  EXPECT_EQ(reply.retry_after, c.status == 503 ? "1" : "") << "only the busy answer asks for a retry";
  EXPECT_EQ(reply.retry_safe, c.status == 503 ? "1" : "") << "only the busy answer is safe to send again";

  gate.open();
  EXPECT_EQ(holder.read_response().status, 200u);
  EXPECT_EQ(counted_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitiveRefusalTest,
    testing::Values(
        DefinitiveCase{"UnknownComponent", "/nope/counted", false, 40, 404, "component_not_found: component not found",
                       "No component \"nope\" is registered"},
        DefinitiveCase{"UnknownFunction", "/test/nofn", false, 40, 404,
                       "work_type_error: the component does not offer this function",
                       "does not offer the function \"nofn\""},
        DefinitiveCase{"BodyPastTheWholeBound", "/test/counted", false, 2u << 20, 413,
                       "payload_too_large: the body exceeds the size limit",
                       "A body of 2097152 bytes is larger than the bound of 1048576 bytes"},
        DefinitiveCase{"ChunkedUnknownComponent", "/nope/counted", true, 0, 404,
                       "component_not_found: component not found", "No component \"nope\""},
        DefinitiveCase{"ChunkedUnknownFunction", "/test/nofn", true, 100, 404,
                       "work_type_error: the component does not offer this function", "\"nofn\""},
        // What could be taken later is busy, as before.
        DefinitiveCase{"FitsButBusy", "/test/counted", false, 40, 503,
                       "service_busy: the server holds 1 calls, the bound on calls it holds at once", ""},
        DefinitiveCase{"ChunkedFitsButBusy", "/test/counted", true, 0, 503,
                       "service_busy: the server holds 1 calls, the bound on calls it holds at once", ""}),
    [](const auto& info) { return info.param.name; });

// A stop while a host function ignores its cancel, a call waits behind it
// and a client does not read its large answer: the stop ends within its
// timeout; the waiting call is cancelled, the running one is answered
// "service_stopping", the reader is closed.
TEST(StubbornStopTest, StopEndsWithinTheStopTimeout) {
  register_test_functions();
  gate.close();
  orv::config::HttpSettings settings;
  settings.stop_timeout = 2000ms;
  ShortTimeoutService service(settings, test_functions);

  Connection reader(service.port(), deadline(10000ms));
  reader.socket().open(boost::asio::ip::tcp::v4());
  reader.socket().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  ASSERT_TRUE(reader.connect());
  ASSERT_TRUE(reader.write(post_request("/demo/magic", "{\"nargout\":1,\"rhs\":[1000]}")));
  Connection stubborn(service.port(), deadline(10000ms));
  ASSERT_TRUE(stubborn.connect());
  ASSERT_TRUE(stubborn.write(gate_call(true, "demo")));
  ASSERT_TRUE(gate.entered(1));  // the reader's answer is done and being written
  Connection waiting(service.port(), deadline(10000ms));
  ASSERT_TRUE(waiting.connect());
  ASSERT_TRUE(waiting.write(counted_call("waiting", 40, "demo")));
  ASSERT_TRUE(eventually([] { return cmddistributor::CmdDistributor::instance().queued() == 1; }));

  const auto began = Clock::now();
  service.stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_GE(took, 1800ms) << "the stubborn call held the stop";
  EXPECT_LE(took, settings.stop_timeout);

  const Reply stopped = stubborn.read_response();
  EXPECT_EQ(stopped.status, 503u) << stopped.error;
  EXPECT_EQ(stopped.body.rfind("service_stopping: ", 0), 0u) << stopped.body;
  const Reply cancelled = waiting.read_response();
  EXPECT_EQ(cancelled.status, 200u) << cancelled.error;
  EXPECT_NE(cancelled.body.find("Call cancelled: the server is stopping."), std::string::npos) << cancelled.body;
  EXPECT_TRUE(reader.wait_closed());
  EXPECT_EQ(counted_calls, 0);

  gate.open();
  EXPECT_TRUE(gate.left(1));
  std::cout << "stop with a host function that ignores its cancel: " << took.count() << " ms, stop timeout "
            << settings.stop_timeout.count() << " ms\n";
}

}  // namespace
}  // namespace kyzor::reliability
