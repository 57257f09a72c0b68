#include "orv/in_veltra/Subscription.hpp"

#include "detail/LogEventListenerSink.hpp"
#include "orv/in_veltra/Server.hpp"
#include "orv/logging/logger.hpp"

#include <gtest/gtest.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include <stdexcept>
#include <type_traits>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::in_veltra {
namespace {

// Keeps the log records whose message starts with a marker unique to the
// test, so that the framework's own records do not disturb it.
class Recorder {
 public:
  explicit Recorder(std::string marker) : marker_(std::move(marker)) {}
  LogListener listener(std::string tag) {
    return [this, tag](const LogEventInfo& info) {
      // `rfind` with position 0 can match only at the very start, so this is a prefix test; a
      // marker further inside a message does not count.
      if (info.message.rfind(marker_, 0) != 0) return;
      // Listeners run on whichever thread logs. One lock covers both vectors, so an entry of
      // `seen_` and the entry of `infos_` at the same index belong to the same record.
      const std::lock_guard<std::mutex> lock(mutex_);
      // With marker "order#" and tag "first", the message "order#1" is kept as "first:1"; `infos_`
      // keeps the full message.
      seen_.push_back(tag + ":" + info.message.substr(marker_.size()));
      infos_.push_back(info);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> seen() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<LogEventInfo> infos() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
  }

 private:
  const std::string marker_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<LogEventInfo> infos_;
};

void log(const std::string& text, orv::logging::severity_level level = orv::logging::information) {
  orv::logging::logger().log(level, text);
}

TEST(SubscriptionTest, ListenersReceiveEachRecordInSubscriptionOrderUntilCancelled) {
  Server server(0);
  Recorder recorder("order#");
  Subscription first = server.listen_for_log_events(recorder.listener("first"));
  Subscription second = server.listen_for_log_events(recorder.listener("second"));
  Subscription copy = first;
  log("order#1");
  EXPECT_TRUE(first.is_active());
  // Copies of a handle share one subscription: cancelling through `copy` must also make `first`
  // inactive.
  copy.cancel();
  EXPECT_FALSE(first.is_active());
  EXPECT_FALSE(copy.is_active());
  copy.cancel();  // no effect
  log("order#2");
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"first:1", "second:1", "second:2"}));
}

TEST(SubscriptionTest, DroppedHandleLeavesTheListenerSubscribedAcrossStopAndStart) {
  Server server(0);
  Recorder recorder("dropped#");
  // The returned handle is a temporary that dies at the end of this statement. The record received
  // below shows that destroying a handle does not cancel its subscription.
  server.listen_for_log_events(recorder.listener("l"));
  server.start();
  server.stop();
  log("dropped#1");
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{"l:1"});
}

TEST(SubscriptionTest, EmptyHandleAndHandlesThatOutliveTheServer) {
  Subscription empty;
  EXPECT_FALSE(empty.is_active());
  EXPECT_NO_THROW(empty.cancel());

  Recorder recorder("gone#");
  // Declared outside the block so that the server is destroyed first and the handle is then used
  // without it.
  Subscription outliving;
  {
    Server server(0);
    outliving = server.listen_for_log_events(recorder.listener("l"));
    EXPECT_TRUE(outliving.is_active());
  }
  EXPECT_FALSE(outliving.is_active());
  EXPECT_NO_THROW(outliving.cancel());
  log("gone#1");  // the destroyed server's sink is no longer registered
  EXPECT_TRUE(recorder.seen().empty());
}

TEST(SubscriptionTest, EmptyListenersAreRefused) {
  Server server(0);
  for (int kind = 0; kind < 3; ++kind) {
    try {
      if (kind == 0) {
        server.listen_for_requests(RequestListener());
      } else if (kind == 1) {
        server.listen_for_log_events(LogListener());
      } else {
        server.listen_for_records(RecordListener());
      }
      ADD_FAILURE() << kind;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "listener must not be empty");
    }
  }
}

// A host program written to the record's three fields, in order, binds
// them by name.
TEST(RequestDoneInfoTest, HasExactlyItsThreeFieldsInOrder) {
  RequestDoneInfo done;
  done.request_id = 7;
  done.error = ErrorInfo{"m", "i", {}};
  auto& [id, outputs, error] = done;
  static_assert(std::is_same_v<decltype(id), std::uint64_t>);
  static_assert(std::is_same_v<decltype(outputs), std::vector<boost::shared_ptr<hyArray>>>);
  static_assert(std::is_same_v<decltype(error), boost::optional<ErrorInfo>>);
  EXPECT_EQ(id, 7u);
  EXPECT_TRUE(outputs.empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->identifier, "i");
}

// What a listener throws is reported once, at error severity, and the
// listeners after it still receive the record; the logging call is
// unaffected.
TEST(LogForwardingTest, ThrowingListenerIsReportedOnceAndTheOthersStillReceive) {
  // Shares no base with `std::exception`, so the second round exercises the fallback text of the
  // report.
  struct NotStd {};
  for (int kind = 0; kind < 2; ++kind) {
    Server server(0);
    std::mutex mutex;
    std::vector<LogEventInfo> seen;  // guarded by mutex
    server.listen_for_log_events([kind](const LogEventInfo& info) {
      // The filter lets the report through as well, so this listener also throws on the report
      // about itself. If that second failure were reported too, reports would breed further
      // reports; the count of two records below rules this out.
      if (info.message.rfind("throws#", 0) != 0 && info.message.rfind("A log listener threw", 0) != 0) return;
      if (kind == 0) throw std::runtime_error("boom");
      throw NotStd();
    });
    server.listen_for_log_events([&](const LogEventInfo& info) {
      if (info.message.rfind("throws#", 0) != 0 && info.message.rfind("A log listener threw", 0) != 0) return;
      const std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(info);
    });
    EXPECT_NO_THROW(log("throws#1"));
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 2u) << kind;
    // The report is logged while the first listener's failure is handled,
    // so it arrives before the record itself reaches the second listener.
    const std::string why = kind == 0 ? "boom" : "an exception that is not a std::exception";
    // The report names the failed record by its line id, which is taken here from the record that
    // arrived second.
    EXPECT_EQ(seen[0].message, "A log listener threw on log record " + std::to_string(seen[1].line_id) + ": " + why);
    EXPECT_EQ(seen[0].severity, "error");
    EXPECT_EQ(seen[1].message, "throws#1");
  }
}

// Another thread may be inside the logging core with a record when the
// server goes; once the destructor has returned, none of the server's log
// listeners runs again, whatever the other sinks take.
TEST(LogForwardingTest, NoListenerOfADestroyedServerRunsAfterItsDestructorReturned) {
  Server other(0);  // its sink comes first and is slow, as printing a line is
  other.listen_for_log_events([](const LogEventInfo&) {
    // Spins rather than sleeps, because a sleep this short may last far longer than asked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!done) log("after#record");
    });
  }
  std::atomic<int> late_calls{0};
  for (int round = 0; round < 200; ++round) {
    // Shared with the listener, so that a late call could still read the flag and be counted.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto touched = std::make_unique<std::atomic<int>>(0);  // deleted right after the server
    auto server = std::make_unique<Server>(0);
    // The listener holds a bare pointer to `touched`, which is freed right after the server, so a
    // late call would also write to freed memory. The wait that follows makes sure the listener
    // has run at least once, so records are really flowing when destruction begins.
    server->listen_for_log_events([gone, &late_calls, counter = touched.get()](const LogEventInfo&) {
      if (*gone) ++late_calls;
      ++*counter;
    });
    while (*touched == 0) std::this_thread::yield();
    // The flag may be set only after the destructor has returned. Calls that are still finishing
    // during destruction are allowed and must not count as late.
    server.reset();
    *gone = true;
    touched.reset();
  }
  done = true;
  // Joining first makes the count final: no thread is left that could still raise it.
  for (auto& l : loggers) l.join();
  EXPECT_EQ(late_calls.load(), 0);
}

TEST(SubscriptionTest, ListenerMaySubscribeAndCancelWhileItRuns) {
  Server server(0);
  Recorder recorder("reentrant#");
  Subscription self;
  Subscription added;
  self = server.listen_for_log_events([&](const LogEventInfo& info) {
    // Exact comparison lets the framework's own records pass without effect; `self` is already
    // assigned when the awaited record is logged below.
    if (info.message != "reentrant#go") return;
    self.cancel();
    // The new listener would accept "reentrant#go" by its marker. Its absence from the result
    // shows that a listener added during a delivery does not receive the record being delivered,
    // only later ones.
    added = server.listen_for_log_events(recorder.listener("added"));
  });
  log("reentrant#go");
  log("reentrant#next");
  EXPECT_FALSE(self.is_active());
  EXPECT_TRUE(added.is_active());
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{"added:next"});
}

TEST(LogForwardingTest, RecordCarriesSeverityNameMessageTimeLineAndLoggerAttributes) {
  Server server(0);
  Recorder recorder("fields#");
  server.listen_for_log_events(recorder.listener("l"));
  orv::logging::logger(orv::logging::logger_attribute_map_type{{"component", "calc"}}).log(orv::logging::warning, "fields#warned");
  const auto infos = recorder.infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].severity, "warning");
  EXPECT_EQ(infos[0].message, "fields#warned");
  EXPECT_FALSE(infos[0].timestamp.is_not_a_date_time());
  EXPECT_NE(infos[0].line_id, 0u);
  EXPECT_EQ(infos[0].attributes, (std::map<std::string, std::string>{{"component", "calc"}}));
}

TEST(LogForwardingTest, MissingOrMistypedAttributesLeaveTheirFieldsEmpty) {
  Server server(0);
  Recorder recorder("bare#");
  server.listen_for_log_events(recorder.listener("l"));
  // A plain Boost.Log source: no severity, no logger attributes, and a
  // "TimeStamp" of another type that hides the core's one.
  boost::log::sources::logger plain;
  // An int cannot be read as a time, so the timestamp has to stay not-a-date-time instead of
  // taking a converted value.
  plain.add_attribute("TimeStamp", boost::log::attributes::constant<int>(7));
  BOOST_LOG(plain) << "bare#record";
  const auto infos = recorder.infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].severity, "");
  EXPECT_TRUE(infos[0].timestamp.is_not_a_date_time());
  EXPECT_TRUE(infos[0].attributes.empty());
  EXPECT_EQ(infos[0].message, "bare#record");
}

TEST(LogForwardingTest, SeverityNamesByValue) {
  const std::vector<std::string> names = {"statistics", "trace", "debug", "information", "warning",
                                          "error", "out", "err", "profile"};
  Server server(0);
  Recorder recorder("sev#");
  server.listen_for_log_events(recorder.listener("l"));
  // Runs one step past the table of names: level 9 has no entry and must still be delivered, as
  // "unknown".
  for (int level = 0; level <= 9; ++level) {
    log("sev#" + std::to_string(level), static_cast<orv::logging::severity_level>(level));
  }
  const auto infos = recorder.infos();
  ASSERT_EQ(infos.size(), 10u);
  // The record's index serves as its level, which works because one thread logs the levels in
  // ascending order and none is dropped.
  for (int level = 0; level < 9; ++level) EXPECT_EQ(infos[level].severity, names[level]);
  EXPECT_EQ(infos[9].severity, "unknown");
}

TEST(LogForwardingTest, TwoServersEachForwardEveryRecord) {
  Recorder recorder("two#");
  Server a(0);
  Server b(0);
  a.listen_for_log_events(recorder.listener("a"));
  b.listen_for_log_events(recorder.listener("b"));
  log("two#1");
  auto seen = recorder.seen();
  // Sorted because the test does not depend on which server gets the record first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:1"}));
}

TEST(LogForwardingTest, ListenerThatLogsReceivesItsOwnRecord) {
  Server server(0);
  Recorder recorder("nested#");
  server.listen_for_log_events([](const LogEventInfo& info) {
    // The exact match ends the recursion: the inner record comes back to this listener but does
    // not equal "nested#outer".
    if (info.message == "nested#outer") log("nested#inner");
  });
  server.listen_for_log_events(recorder.listener("l"));
  log("nested#outer");
  // The inner record is logged while the first listener still handles the outer one, so it passes
  // through both listeners before the outer one reaches the second.
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"l:inner", "l:outer"}));
}

TEST(LogForwardingTest, RecordsFromManyThreadsWhileListenersComeAndGo) {
  Server server(0);
  std::atomic<int> received{0};
  Subscription steady = server.listen_for_log_events([&](const LogEventInfo& info) {
    if (info.message.rfind("many#", 0) == 0) ++received;
  });
  std::atomic<bool> done{false};
  // Keeps changing the set of listeners while records are delivered, to show that the steady
  // listener neither misses a record nor gets one twice.
  std::thread churn([&] {
    while (!done) {
      Subscription s = server.listen_for_log_events([](const LogEventInfo&) {});
      s.cancel();
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < 100; ++i) log("many#" + std::to_string(i));
    });
  }
  // The loggers are joined before `done` is set, so that the churn goes on until the last record
  // is out.
  for (auto& l : loggers) l.join();
  done = true;
  churn.join();
  // Four threads with 100 records each make 400.
  EXPECT_EQ(received.load(), 400);
}

}  // namespace
}  // namespace orv::in_veltra
