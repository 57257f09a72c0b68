// The per-request record (Server::listen_for_records) against what the
// client received: for each way a request can end (answered, a host error,
// each kind of refusal, a client that goes away, a stop, a busy server)
// the record's status, sizes, code and outcome are those of the answer on
// the wire; under concurrent calls of one function each record carries its
// own request's sizes; a cancel that comes once the call has run to its end
// does not make the request "cancelled for its client".
#include "ReliabilityHarness.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "hyarray/hyArray.hpp"
#include "orv/in_veltra/RequestRecord.hpp"

#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyzor::reliability {
namespace {

using namespace std::chrono_literals;
using kyzor::http_test::Connection;
using kyzor::http_test::Reply;
using orv::in_veltra::RequestOutcome;
using orv::in_veltra::RequestRecord;

// The records a server sends from the moment this subscribes.
class Records {
 public:
  explicit Records(orv::in_veltra::Server& server) {
    subscription_ = server.listen_for_records([this](const RequestRecord& record) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
      }
      changed_.notify_all();
    });
  }
  ~Records() { subscription_.cancel(); }

  // The record whose target is `target`, once it has come; none when it
  // does not come in time.
  boost::optional<RequestRecord> of(const std::string& target) {
    std::unique_lock<std::mutex> lock(mutex_);
    boost::optional<RequestRecord> found;
    changed_.wait_for(lock, deadline(5000ms), [&] {
      for (const RequestRecord& r : records_) {
        if (r.target == target) found = r;
      }
      return found.has_value();
    });
    return found;
  }
  // Waits until `count` records have come; false when they did not in time.
  bool have(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline(10000ms), [&] { return records_.size() >= count; });
  }
  std::vector<RequestRecord> all() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RequestRecord> records_;  // guarded by mutex_
  orv::in_veltra::Subscription subscription_;
};

// Waits, polling, until `done()` holds; false when it did not in time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = deadline(5000ms)) {
  for (const auto give_up = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool host_runs_a_call() {
  for (const auto& call : cmddistributor::CmdDistributor::instance().calls()) {
    if (call.running) return true;
  }
  return false;
}

// "POST <target>" with `body` of `content_type`, the other headers as a
// client sends them, and `extra` header lines.
std::string request_text(const std::string& method, const std::string& target, const std::string& body,
                         const std::string& content_type = "application/json", const std::string& extra = "",
                         const std::string& host = "127.0.0.1") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
  if (extra.find("Content-Length") == std::string::npos && extra.find("Transfer-Encoding") == std::string::npos) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + extra + "\r\n" + body;
}

// What happens around the request that the case measures.
enum class Scenario {
  plain,             // sent alone, its answer read
  client_goes_away,  // its call holds the host; the client closes before the answer
  stop_while_running,  // its call holds the host; the server stops
  stop_while_waiting,  // its call waits behind one that holds the host; the server stops
  busy,              // one call holds the server's only place
};

struct RecordCase {
  std::string name;
  Scenario scenario;
  std::string request;  // the measured request, whose target ends in "?m"
  std::size_t body_bytes;
  unsigned status;  // 0: no answer reaches the client
  std::string error_code;
  RequestOutcome outcome;
  bool numbered;
  std::string host_error;  // the identifier, for a host error; "-" for none
};

std::string call_of(const std::string& function, const std::string& body, const std::string& content_type = "application/json") {
  return request_text("POST", "/demo/" + function + "?m", body, content_type);
}

const std::string echo_body = R"({"nargout":1,"rhs":[1]})";
const std::string slow_body = R"({"nargout":1,"rhs":[30]})";

std::vector<RecordCase> record_cases() {
  const std::string protobuf_call = protobuf_demo_call("echo", {1.5, 2.5});
  const std::string protobuf = protobuf_call.substr(protobuf_call.find("\r\n\r\n") + 4);
  return {
      {"Answered", Scenario::plain, call_of("echo", echo_body), echo_body.size(), 200, "", RequestOutcome::answered,
       true, "-"},
      {"AnsweredInProtobuf", Scenario::plain, call_of("echo", protobuf, "application/x-google-protobuf"),
       protobuf.size(), 200, "", RequestOutcome::answered, true, "-"},
      {"HostError", Scenario::plain, call_of("fail", R"({"nargout":0,"rhs":[]})"), 22, 200, "",
       RequestOutcome::failed, true, "demo:failure"},
      {"BodyWithoutInputs", Scenario::plain, call_of("echo", R"({"nargout":1})"), 13, 400, "no_rhs",
       RequestOutcome::refused, true, "-"},
      {"BodyNotJson", Scenario::plain, call_of("echo", "{"), 1, 400, "invalid_json", RequestOutcome::refused, true,
       "-"},
      {"WrongContentType", Scenario::plain, call_of("echo", echo_body, "text/plain"), echo_body.size(), 500,
       "unknown_error", RequestOutcome::refused, true, "-"},
      {"ContentTypeWithParameter", Scenario::plain, call_of("echo", echo_body, "application/json; charset=utf-8"),
       echo_body.size(), 500, "unknown_error", RequestOutcome::refused, true, "-"},
      {"UnknownComponent", Scenario::plain, request_text("POST", "/nope/echo?m", echo_body), echo_body.size(), 404,
       "component_not_found", RequestOutcome::refused, false, "-"},
      {"UnknownFunction", Scenario::plain, call_of("nope", echo_body), echo_body.size(), 404, "work_type_error",
       RequestOutcome::refused, false, "-"},
      {"NotACallPath", Scenario::plain, request_text("POST", "/a/b/c?m", echo_body), echo_body.size(), 404,
       "not_found", RequestOutcome::refused, false, "-"},
      {"WrongMethod", Scenario::plain, request_text("GET", "/demo/echo?m", "", ""), 0, 405, "method_not_allowed",
       RequestOutcome::refused, false, "-"},
      {"ForeignHost", Scenario::plain, request_text("POST", "/demo/echo?m", echo_body, "application/json", "",
                                                    "evil.example"),
       echo_body.size(), 403, "forbidden", RequestOutcome::refused, false, "-"},
      {"BodyOverTheLimit", Scenario::plain,
       request_text("POST", "/demo/echo?m", "", "application/json", "Content-Length: 400000000\r\n"), 400000000, 413,
       "payload_too_large", RequestOutcome::refused, false, "-"},
      {"BadFraming", Scenario::plain,
       request_text("POST", "/demo/echo?m", "", "application/json", "Transfer-Encoding: gzip\r\n"), 0, 400,
       "bad_request", RequestOutcome::refused, false, "-"},
      {"ClientGoesAway", Scenario::client_goes_away, call_of("slow", slow_body), slow_body.size(), 0, "",
       RequestOutcome::cancelled_for_client, true, "demo:slow:cancelled"},
      {"StopWhileRunning", Scenario::stop_while_running, call_of("slow", slow_body), slow_body.size(), 200, "",
       RequestOutcome::stopped, true, "demo:slow:cancelled"},
      {"StopWhileWaiting", Scenario::stop_while_waiting, call_of("echo", echo_body), echo_body.size(), 200, "",
       RequestOutcome::stopped, true, ""},
      {"Busy", Scenario::busy, call_of("echo", echo_body), echo_body.size(), 503, "service_busy",
       RequestOutcome::refused, false, "-"},
  };
}

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RequestRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RequestRecordTest, AgreesWithWhatTheClientReceived) {
  const RecordCase& c = GetParam();
  TestHost host;
  Records records(host.server());
  Connection client(host.port(), deadline(10000ms));
  ASSERT_TRUE(client.connect());
  // The call that holds the host, for the scenarios that need one.
  Connection holder(host.port(), deadline(10000ms));
  const bool hold = c.scenario == Scenario::stop_while_waiting || c.scenario == Scenario::busy;
  if (hold) {
    if (c.scenario == Scenario::busy) host.server().set_queue_limits({1, std::size_t{1} << 30});
    ASSERT_TRUE(holder.connect());
    ASSERT_TRUE(holder.write(request_text("POST", "/demo/slow", slow_body)));
    ASSERT_TRUE(eventually(host_runs_a_call));
  }

  ASSERT_TRUE(client.write(c.request));
  Reply reply;
  switch (c.scenario) {
    case Scenario::plain:
    case Scenario::busy: reply = client.read_response(); break;
    case Scenario::client_goes_away: {
      ASSERT_TRUE(eventually(host_runs_a_call));
      // Gone at once: a reset (a close right after the request is a client
      // that still waits for its answer).
      boost::system::error_code ignored;
      client.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
      client.close();
      break;
    }
    case Scenario::stop_while_running:
    case Scenario::stop_while_waiting: {
      if (c.scenario == Scenario::stop_while_running) {
        ASSERT_TRUE(eventually(host_runs_a_call));
      } else {
        ASSERT_TRUE(eventually([] { return cmddistributor::CmdDistributor::instance().queued() == 1; }));
      }
      std::thread stopper([&] { host.server().stop(); });
      reply = client.read_response();
      stopper.join();
      break;
    }
  }
  if (c.status != 0) {
    ASSERT_EQ(reply.outcome, Reply::answered) << reply.error;
  }

  const std::string target = c.request.substr(c.request.find(' ') + 1, c.request.find(" HTTP/") - c.request.find(' ') - 1);
  const boost::optional<RequestRecord> record = records.of(target);
  ASSERT_TRUE(record) << "no record for " << target;
  EXPECT_EQ(record->status, reply.status);
  EXPECT_EQ(record->status, c.status);
  EXPECT_EQ(record->answer_bytes, reply.body.size());
  EXPECT_EQ(record->body_bytes, c.body_bytes);
  EXPECT_EQ(record->error_code, c.error_code);
  if (c.status >= 400) {
    // The first line is "<code>: <message>", the reason the text after it.
    const std::string first_line = reply.body.substr(0, reply.body.find('\n'));
    EXPECT_EQ(record->error_code + ": " + record->error_message, first_line);
    EXPECT_EQ(record->reason, reply.body.substr(std::min(first_line.size() + 1, reply.body.size())));
  } else {
    EXPECT_EQ(record->error_message, "");
  }
  EXPECT_EQ(orv::in_veltra::outcome_name(record->outcome), std::string(orv::in_veltra::outcome_name(c.outcome)));
  if (c.scenario != Scenario::busy) {
    EXPECT_EQ(record->request_id.has_value(), c.numbered);
  }
  if (c.host_error == "-") {
    EXPECT_FALSE(record->host_error_identifier) << *record->host_error_identifier;
  } else {
    EXPECT_EQ(record->host_error_identifier.value_or("(none)"), c.host_error);
  }
  EXPECT_EQ(record->method, c.request.substr(0, c.request.find(' ')));
  EXPECT_EQ(record->peer_address.rfind("127.0.0.1:", 0), 0u) << record->peer_address;
  EXPECT_NE(record->run, 0u);
  EXPECT_GE(record->total, record->receiving);
  EXPECT_LT(std::chrono::system_clock::now() - record->received_at, 60s);
  if (hold) holder.close();
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestRecordTest, testing::ValuesIn(record_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RequestRecordSizesTest, ConcurrentCallsOfOneFunctionEachCarryTheirOwnSizes) {
  TestHost host;
  Records records(host.server());
  constexpr std::size_t clients = 8;
  const std::size_t calls = scaled(25, 5);
  // Client i sends i + 1 inputs and pads its body to a size of its own.
  std::vector<std::size_t> body_bytes(clients);
  std::vector<std::size_t> answer_bytes(clients, 0);
  std::vector<std::string> failures(clients);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients; ++i) {
    std::string rhs;
    for (std::size_t k = 0; k <= i; ++k) rhs += (k == 0 ? "" : ",") + std::to_string(k);
    const std::string body = R"({"nargout":1,"rhs":[[)" + rhs + "]]}" + std::string(100 + 37 * i, ' ');
    body_bytes[i] = body.size();
    threads.emplace_back([&, i, body] {
      Connection c(host.port(), deadline(10000ms));
      if (!c.connect()) {
        failures[i] = "no connection";
        return;
      }
      for (std::size_t n = 0; n < calls; ++n) {
        const Reply reply = c.exchange(request_text("POST", "/demo/echo?client=" + std::to_string(i), body));
        if (reply.status != 200) {
          failures[i] = "status " + std::to_string(reply.status) + ": " + reply.error;
          return;
        }
        if (answer_bytes[i] != 0 && answer_bytes[i] != reply.body.size()) failures[i] = "answers of two sizes";
        answer_bytes[i] = reply.body.size();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < clients; ++i) ASSERT_EQ(failures[i], "") << "client " << i;
  ASSERT_TRUE(records.have(clients * calls));
  std::map<std::size_t, std::size_t> per_client;
  for (const RequestRecord& r : records.all()) {
    const std::size_t i = std::stoul(r.target.substr(r.target.find('=') + 1));
    ASSERT_LT(i, clients) << r.target;
    ++per_client[i];
    EXPECT_EQ(r.body_bytes, body_bytes[i]) << r.target;
    EXPECT_EQ(r.answer_bytes, answer_bytes[i]) << r.target;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.outcome, RequestOutcome::answered);
  }
  for (std::size_t i = 0; i < clients; ++i) EXPECT_EQ(per_client[i], calls) << "client " << i;
}

// A cancel for a client that comes once its call has run to its end, while
// only its completion waits, takes nothing out of the queue: the request
// keeps the outcome of its call, with nothing sent.
TEST(RequestRecordCancelTest, AClientGoneAfterItsCallRanKeepsTheCallsOutcome) {
  TestHost host;
  Records records(host.server());
  // Holds the completion thread in the done event of the large answer, so
  // that the small call's completion waits behind it.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;   // guarded by mutex
    bool released = false;  // guarded by mutex
    std::atomic<int> starts{0};
    void release() {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  };
  const auto hold = std::make_shared<Hold>();
  orv::in_veltra::Subscription held =
      host.server().listen_for_requests([hold](const orv::in_veltra::RequestEvent& event) {
        if (boost::get<orv::in_veltra::RequestStartInfo>(&event) != nullptr) {
          ++hold->starts;
          return;
        }
        const auto& done = boost::get<orv::in_veltra::RequestDoneInfo>(event);
        if (done.outputs.empty() || hyGetNumberOfElements(done.outputs[0].get()) < 1000) return;
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->holding = true;
        hold->changed.notify_all();
        hold->changed.wait(lock, [&] { return hold->released; });
      });
  // Whatever the test finds, the completion thread goes on.
  struct Release {
    Hold& hold;
    orv::in_veltra::Subscription& held;
    ~Release() {
      hold.release();
      held.cancel();
    }
  } release{*hold, held};

  Connection large(host.port(), deadline(10000ms));
  ASSERT_TRUE(large.connect());
  ASSERT_TRUE(large.write(request_text("POST", "/demo/magic?large", R"({"nargout":1,"rhs":[200]})")));
  {
    std::unique_lock<std::mutex> lock(hold->mutex);
    ASSERT_TRUE(hold->changed.wait_for(lock, deadline(5000ms), [&] { return hold->holding; }));
  }
  Connection small(host.port(), deadline(10000ms));
  ASSERT_TRUE(small.connect());
  ASSERT_TRUE(small.write(request_text("POST", "/demo/echo?small", echo_body)));
  // The host has run it: nothing runs or waits, though its answer has not
  // been made.
  ASSERT_TRUE(eventually([&] {
    return hold->starts == 2 && cmddistributor::CmdDistributor::instance().calls().empty();
  }));
  const std::uint64_t logged = host.counters()->log_records;
  boost::system::error_code ignored;
  small.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
  small.close();
  // The service saw the client go (it logs that first, then cancels).
  ASSERT_TRUE(eventually([&] { return host.counters()->log_records > logged; }));
  hold->release();
  const boost::optional<RequestRecord> record = records.of("/demo/echo?small");
  ASSERT_TRUE(record);
  EXPECT_EQ(orv::in_veltra::outcome_name(record->outcome), std::string("answered"));
  EXPECT_EQ(record->status, 0u) << "nothing was sent";
  EXPECT_EQ(record->answer_bytes, 0u);
  EXPECT_EQ(large.read_response().status, 200u);
}

}  // namespace
}  // namespace kyzor::reliability
