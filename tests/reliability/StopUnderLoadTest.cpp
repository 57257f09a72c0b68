// Stop under load: while clients keep sending calls, some of them long
// (demo slow), the server is stopped and started again ten times. Every
// request gets exactly one whole answer, its own (a result or an error), or,
// when it reached the server only after the stop began, a closed
// connection; no client waits past its deadline; each stop ends within the
// stop timeout; the restarted server answers at once; no request event or
// completion comes after the server is destroyed.
#include "ReliabilityHarness.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <iostream>
#include <random>
#include <thread>

namespace kyzor::reliability {
namespace {

struct ClientFigures {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> results{0};        // the call's own result
  std::atomic<std::uint64_t> error_answers{0};  // a host error or a refusal, answered
  std::atomic<std::uint64_t> closed{0};         // connection closed after the stop began
  std::atomic<std::uint64_t> refused{0};        // no connection while stopped
  std::atomic<std::uint64_t> violations{0};
  std::mutex mutex;
  std::vector<std::string> messages;  // guarded by mutex

  void violation(const std::string& what) {
    ++violations;
    const std::lock_guard<std::mutex> lock(mutex);
    if (messages.size() < 10) messages.push_back(what);
  }
};

// When the server last began to stop, and whether it runs now.
struct ServerPhase {
  std::atomic<bool> running{true};
  std::atomic<Clock::rep> stop_began{0};
};

// Whether `body` answers with an error that a stop may cause: a host error
// in JSON (the call was cancelled) or 503 (the stop timeout ended first).
bool is_error_answer(unsigned status, const std::string& body) {
  if (status == 200) return body.rfind(R"({"error":)", 0) == 0;
  return status == 503;
}

// The shortest text that reads back as `value`, as the JSON writer writes it.
std::string shortest(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// One client: calls echo (with its own number) and, every third call, slow
// (its own length of wait) on keep-alive connections, reconnecting when the
// server closes or says it will, or is not there.
void run_client(std::uint16_t port, int client, const std::atomic<bool>& done, const ServerPhase& phase,
                ClientFigures& figures) {
  std::uint64_t number = static_cast<std::uint64_t>(client) * 1000000;
  while (!done) {
    Connection connection(port, deadline(15000ms));  // the stop timeout is 10 s
    if (!connection.connect()) {
      ++figures.refused;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    while (!done) {
      ++number;
      const bool slow = number % 3 == 0;
      // Slow calls wait 50 to 250 ms, each a different length, which they return.
      const std::string value = slow ? shortest(0.05 + static_cast<double>(number % 200000) * 1e-6)
                                     : std::to_string(number);
      const std::string expected = R"({"lhs":[{"kydata":[)" + value + R"(],"kysize":[1,1],"kytype":"double"}]})";
      const auto sent_at = Clock::now();
      ++figures.sent;
      const Reply reply = connection.exchange(demo_call(slow ? "slow" : "echo", "[" + value + "]"));
      if (reply.outcome == Reply::answered) {
        if (reply.status == 200 && reply.body == expected) {
          ++figures.results;
        } else if (is_error_answer(reply.status, reply.body)) {
          ++figures.error_answers;
        } else {
          figures.violation("call " + value + " got another answer: " + std::to_string(reply.status) + " " +
                            reply.body);
        }
        if (!reply.keep_alive) break;  // "Connection: close": the server closes this one
        continue;
      }
      if (reply.outcome == Reply::closed) {
        // Allowed only for a request that may have reached the server after
        // the stop began (with a little slack for the request in transit).
        const auto began = Clock::time_point(Clock::duration(phase.stop_began.load()));
        if (phase.running && sent_at + deadline(200ms) < began) {
          figures.violation("call " + value + " closed although sent well before the stop");
        } else if (began.time_since_epoch().count() == 0 || sent_at + deadline(200ms) < began) {
          figures.violation("call " + value + " closed while the server ran");
        } else {
          ++figures.closed;
        }
        break;
      }
      figures.violation("call " + value + ": " + reply.error +
                        (reply.outcome == Reply::timed_out ? " (waited past the deadline)" : " (cut short)"));
      break;
    }
  }
}

TEST(StopUnderLoadTest, TenStopsAndStartsAnswerEveryRequestOnce) {
  // A fixed port, so that clients find the server again after each start.
  auto host = std::make_unique<TestHost>(free_port());
  const std::uint16_t port = host->port();
  const std::shared_ptr<ServerCounters> counters = host->counters();
  const std::uint64_t logged_before = counters->call_log_records;
  const std::uint64_t dones_before = counters->request_dones;

  ServerPhase phase;
  ClientFigures figures;
  std::atomic<bool> done{false};
  const int client_count = static_cast<int>(scaled(8, 4));
  std::vector<std::thread> clients;
  struct JoinClients {
    std::atomic<bool>& done;
    std::vector<std::thread>& clients;
    ~JoinClients() {
      done = true;
      for (auto& t : clients) {
        if (t.joinable()) t.join();
      }
    }
  } join_clients{done, clients};
  for (int i = 0; i < client_count; ++i) {
    clients.emplace_back([&, i] { run_client(port, i + 1, done, phase, figures); });
  }

  std::mt19937 random(7);
  std::chrono::milliseconds longest_stop{0}, slowest_first_answer{0};
  for (int cycle = 0; cycle < 10; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));  // under load
    phase.stop_began = Clock::now().time_since_epoch().count();
    phase.running = false;
    const auto stop_began = Clock::now();
    ASSERT_NO_THROW(host->server().stop());
    longest_stop = std::max(longest_stop, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_began));
    EXPECT_EQ(host->server().get_status(), orv::in_veltra::Server::not_running);
    std::this_thread::sleep_for(20ms);  // clients find it gone
    ASSERT_NO_THROW(host->server().start());
    ASSERT_EQ(host->server().get_port(), port);
    phase.running = true;

    // At once: a refusal that needs no host call, then a call (which may
    // wait behind the clients' slow calls, at most a few of 250 ms).
    const auto started = Clock::now();
    Connection probe(port, deadline(1000ms));
    ASSERT_TRUE(probe.connect());
    EXPECT_EQ(probe.exchange(post_request("/no_such_component/f", "{}")).status, 404u);
    EXPECT_TRUE(good_client_answered(port, deadline(4000ms))) << "cycle " << cycle;
    slowest_first_answer =
        std::max(slowest_first_answer, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
  }
  done = true;
  for (auto& t : clients) t.join();

  EXPECT_EQ(figures.violations, 0u) << [&] {
    std::string all;
    for (const auto& m : figures.messages) all += m + "\n";
    return all;
  }();
  EXPECT_GT(figures.results, 0u);
  EXPECT_LT(longest_stop, deadline(10000ms));
  // Every request that reached the server was answered once: one log
  // record per answer the clients got (and per probe, 2 a cycle), and one
  // done event per request that reached the broker (all but the 404
  // probes). A done event follows its answer, so the last ones may still be
  // on their way.
  EXPECT_EQ(counters->call_log_records - logged_before, figures.results + figures.error_answers + 20);
  const std::uint64_t reached_broker = figures.results + figures.error_answers + 10 + dones_before;
  for (const auto give_up = Clock::now() + deadline(2000ms);
       counters->request_dones < reached_broker && Clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counters->request_dones, reached_broker);
  EXPECT_EQ(counters->cancelled_by_client, 0u) << "the stops cancelled calls, no client went away";

  // Destroyed with calls still in the host queue; a later server's call is
  // answered only after every earlier completion has run, so by then any
  // late event of the destroyed server would have been seen.
  {
    Connection last(port, deadline(2000ms));
    ASSERT_TRUE(last.connect());
    ASSERT_TRUE(last.write(demo_call("slow", "[0.3]")));
    const std::uint64_t starts = counters->request_starts;
    for (const auto give_up = Clock::now() + deadline(2000ms);
         counters->request_starts == starts && Clock::now() < give_up;) {
      std::this_thread::yield();
    }
    host->destroy();
  }
  TestHost next;
  EXPECT_TRUE(good_client_answered(next.port(), deadline(3000ms)));
  EXPECT_EQ(counters->events_after_destruction, 0u);

  std::cout << "stop under load: 10 stops, " << client_count << " clients, " << figures.sent << " calls sent: "
            << figures.results << " results, " << figures.error_answers << " error answers, " << figures.closed
            << " closed at a stop, " << figures.refused << " connections refused while stopped; longest stop "
            << longest_stop.count() << " ms, slowest first answer after a start " << slowest_first_answer.count()
            << " ms\n";
}

}  // namespace
}  // namespace kyzor::reliability
