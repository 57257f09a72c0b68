/*
 * Tests the host command queue from outside: calls go in through `enqueueWithFuture`, run on the
 * host thread and come back as futures handed to completions. The fixture `QueueTest` starts a
 * queue of its own for each test, and a `CompletionLog` records what the completions saw while the
 * test thread waits on it. Holding the host thread in "gate" lets a test line up calls behind it,
 * cancel or list them, and then let them go in a known order. Separate tests at the end check how
 * output sizes are counted and that the process-wide queue can be started again.
 */
#include "cmddistributor/CmdDistributor.hpp"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/throw_exception.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.hpp"

namespace {

using cmddistributor::CmdDistributor;
using cmddistributor::HyArrayResult;
using cmddistributor::RuntimeException;
using host_test::make_request;
using host_test::TestInput;
using host_test::TestInputPtr;
using veltra::host::HostCall;
using veltra::host::host_error;
// The tests pass this mode throughout; only `RefusesBadRequests` passes another value, to see it
// refused.
constexpr auto when = vtutil::cmddistributor::dequeue_when_available;

// What one completion saw.
struct Completed {
  // The number the test gave the call when it queued it, not the queue's own identifier.
  int call = -1;
  std::thread::id thread;
  bool was_ready = false;
  HyArrayResult result;
  // Set only when `get()` threw, in which case `result` stays empty.
  std::exception_ptr error;

  // The host error (or other exception) the future held, rethrown.
  [[noreturn]] void rethrow() const {
    // The handlers in the tests do not catch a logic_error, so a call that succeeded by mistake
    // fails its test here instead of skipping the checks inside the handler.
    if (!error) throw std::logic_error("the future held a result, not an exception");
    std::rethrow_exception(error);
  }
};

// Records completions in the order they run; tests wait on it.
class CompletionLog {
 public:
  // The returned function points at this log, so the log must live until the queue has run it.
  boost::function<void(cmddistributor::CallFuture<HyArrayResult>&)> completion(int call) {
    return [this, call](cmddistributor::CallFuture<HyArrayResult>& future) {
      Completed c;
      c.call = call;
      c.thread = std::this_thread::get_id();
      // Asked before `get()`, so that it tells the state in which the completion was given the
      // future, not the state after a wait.
      c.was_ready = future.is_ready();
      try {
        c.result = future.get();
      } catch (...) {
        c.error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      completed_.push_back(std::move(c));
      // Notified with the mutex held: a waiting test cannot see the new count, return and destroy
      // the log before this line is done with `changed_`.
      changed_.notify_all();
    };
  }
  // Returns a copy of everything recorded so far, which may be more than `count`. There is no time
  // limit: a completion that never comes hangs the test rather than failing it.
  std::vector<Completed> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return completed_.size() >= count; });
    return completed_;
  }
  std::vector<Completed> now() {
    std::lock_guard lock(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completed> completed_;
};

// A queue of its own with a few host functions:
// - "value": returns its first input, or (with two outputs) the input and
//   its double;
// - "gate": tells `gate_started`, then waits until `open_gate()` or until
//   it is cancelled, and returns whether it saw the cancel (1 or 0);
// - "fail": raises a host error.
class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& runtime = queue_.runtime();
    // `value` gives one output for an `nargout` of 0 or 1; the runtime drops it when none was
    // asked for.
    runtime.register_function("value", __FILE__, __LINE__, [](HostCall& call) {
      HostCall::Outputs out;
      const double v = host_test::scalar_of(call.input(0));
      out.push_back(host_test::scalar(v));
      if (call.nargout() > 1) out.push_back(host_test::scalar(2 * v));
      return out;
    });
    runtime.register_function("gate", __FILE__, __LINE__, [this](HostCall& call) {
      // A promise can be set only once, so "gate" can run once in each test, and `hold_host` can
      // be called once.
      gate_started_.set_value(std::this_thread::get_id());
      while (!gate_open_.load() && !call.cancelled()) std::this_thread::yield();
      HostCall::Outputs out;
      // Reads the cancel again after the loop: 0 means that the gate was opened and no cancel has
      // come, 1 that there was a cancel, whether or not the gate was open too.
      out.push_back(host_test::scalar(call.cancelled() ? 1 : 0));
      return out;
    });
    // The return type is spelled out because the body has no return statement, from which the
    // lambda would be taken to return void.
    runtime.register_function("fail", __FILE__, __LINE__, [](HostCall&) -> HostCall::Outputs {
      host_error("test:fail", "It failed.");
    });
    queue_.start();
  }
  void TearDown() override {
    // Opened before the shutdown, so that a test which an ASSERT ended early does not leave the
    // host thread waiting in "gate".
    open_gate();
    // Must come before the members are destroyed. `log_`, `gate_started_` and `gate_open_` are
    // declared after `queue_` and so go first, while completions and host functions still point at
    // them. A test that has already shut the queue down may pass here again without effect.
    queue_.shutdown();
  }

  // Queues a call of "gate" and waits until it runs on the host thread.
  host_test::RequestPtr hold_host(int call) {
    auto request = make_request("gate", 1);
    queue_.enqueueWithFuture(request, log_.completion(call), when);
    // Returns once "gate" is running. As calls run one at a time and in order, all calls queued
    // earlier have ended by then, and those queued later wait until the gate opens or its call is
    // cancelled.
    host_thread_ = gate_started_.get_future().get();
    return request;
  }
  void open_gate() { gate_open_.store(true); }

  // The request is returned so that a test can get at the call's identifier, to cancel it, and at
  // its input data, to see where the arguments were built.
  host_test::RequestPtr enqueue(int call, const std::string& function, std::vector<double> values,
                                std::size_t nargout = 1) {
    auto input = boost::make_shared<TestInput>();
    input->values = std::move(values);
    auto request = make_request(function, nargout, input);
    queue_.enqueueWithFuture(request, log_.completion(call), when);
    return request;
  }

  CmdDistributor queue_;
  CompletionLog log_;
  std::promise<std::thread::id> gate_started_;
  std::atomic<bool> gate_open_{false};
  std::thread::id host_thread_;
};

TEST_F(QueueTest, RunsCallsInQueueOrderOneAtATimeOnOneThreadHoldingTheGlobalLock) {
  struct Seen {
    double value;
    std::thread::id thread;
    bool lock_held;
    int running_at_once;
  };
  std::vector<Seen> seen;  // written only by host functions, one at a time
  std::atomic<int> running{0};
  queue_.runtime().register_function("record", __FILE__, __LINE__, [&](HostCall& call) {
    // A call that overlapped another would read 2 or more here.
    const int at_once = ++running;
    seen.push_back({host_test::scalar_of(call.input(0)), std::this_thread::get_id(),
                    foundation::msg_svc::threadutil::host_global_lock().held_by_this_thread(),
                    at_once});
    --running;
    // One unset output is enough for an `nargout` of 1: `run` counts the outputs and does not look
    // into them.
    return HostCall::Outputs(1);
  });
  // With the host held, all twenty calls are waiting before the first one runs, so the order seen
  // is the order of the queue and not an accident of timing.
  hold_host(0);
  std::vector<TestInputPtr> inputs;
  constexpr int calls = 20;
  for (int i = 1; i <= calls; ++i) {
    inputs.push_back(enqueue(i, "record", {double(i)})->getInputData());
  }
  open_gate();
  // One more than `calls`, for the completion of the gate itself.
  const auto completed = log_.wait_for(calls + 1);

  // The gate leaves nothing in `seen`, so index i belongs to call i + 1, while in `completed` the
  // gate has index 0 and call i has index i.
  ASSERT_EQ(seen.size(), std::size_t(calls));
  for (int i = 0; i < calls; ++i) {
    EXPECT_EQ(seen[i].value, i + 1);
    EXPECT_EQ(seen[i].thread, host_thread_);
    EXPECT_TRUE(seen[i].lock_held);
    EXPECT_EQ(seen[i].running_at_once, 1);
    EXPECT_EQ(inputs[i]->built_on, host_thread_) << "arguments are built on the host thread";
    EXPECT_TRUE(inputs[i]->lock_held);
    EXPECT_EQ(inputs[i]->lock_count_inside, 2u) << "the global lock counts re-entry";
  }
  for (int i = 0; i <= calls; ++i) {
    EXPECT_EQ(completed[i].call, i) << "completions run in queue order";
    EXPECT_TRUE(completed[i].was_ready);
    EXPECT_NE(completed[i].thread, host_thread_) << "completions run off the host thread";
    // All completions share one thread, the one that ran the gate's.
    EXPECT_EQ(completed[i].thread, completed[0].thread);
  }
}

TEST_F(QueueTest, HostRunsTheNextCallWhileACompletionIsStillRunning) {
  // Ties a knot on purpose: the first call's completion ends only after the second call has run,
  // which needs the host thread to go on without it.
  std::promise<void> next_ran;
  queue_.runtime().register_function("signal", __FILE__, __LINE__, [&](HostCall&) {
    next_ran.set_value();
    return HostCall::Outputs(1);
  });
  std::promise<void> first_done;
  queue_.enqueueWithFuture(make_request("value", 1),
                           [&](cmddistributor::CallFuture<HyArrayResult>&) {
                             next_ran.get_future().wait();  // hangs if the host waited for us
                             first_done.set_value();
                           },
                           when);
  queue_.enqueueWithFuture(make_request("signal", 1), log_.completion(1), when);
  // The completion refers to the two promises on this stack, so the test has to wait for it before
  // it returns.
  first_done.get_future().wait();
  EXPECT_EQ(log_.wait_for(1).at(0).call, 1);
}

TEST_F(QueueTest, DeliversOutputsInOrderAsTheResult) {
  // Asks for two outputs, so "value" returns 21 and 2 * 21 = 42.
  enqueue(0, "value", {21}, 2);
  const auto c = log_.wait_for(1).at(0);
  ASSERT_FALSE(c.error);
  ASSERT_TRUE(c.result);
  ASSERT_EQ(c.result->size(), 2u);
  EXPECT_EQ(host_test::scalar_of((*c.result)[0].get()), 21);
  EXPECT_EQ(host_test::scalar_of((*c.result)[1].get()), 42);
}

// Has no std base, so only a handler for this very type or a catch-all can take it.
struct NotAStdException {
  int code;
};
struct DerivedFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Goes along with a RuntimeException as a pointer to its base; the value 7 lets the check tell
// that the same kind of object came out at the other end.
struct TestData : cmddistributor::AdditionalData {
  int code = 7;
};
using TestDetail = boost::error_info<struct TestDetailTag, std::string>;

// A call that does not produce outputs, and how its completion sees it.
struct FailureCase {
  std::string name;
  std::string function;
  std::function<void()> fail_while_building;  // null: arguments build fine
  std::function<void(const Completed&)> check;
  // Found by GoogleTest when it prints a parameter, which makes a failure message show the name of
  // the case.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class QueueFailureTest : public QueueTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(QueueFailureTest, CompletesOnceWithTheFailureAndServesTheNextCall) {
  const FailureCase& c = GetParam();
  std::atomic<int> ran{0};
  // Counts its runs and passes its inputs on to "value" through a nested call. The cases that fail
  // while building name this function, so that a count of 0 proves it was not reached.
  queue_.runtime().register_function("counted_value", __FILE__, __LINE__, [&](HostCall& call) {
    ++ran;
    return call.invoke("value", 1, call.inputs());
  });
  auto input = boost::make_shared<TestInput>();
  input->values = {1};
  input->fail = c.fail_while_building;
  queue_.enqueueWithFuture(make_request(c.function, 1, input), log_.completion(0), when);
  // Shows that the queue outlived the failure. As completions run in order, a second completion of
  // call 0 would also take index 1 from this call and fail the checks on it below.
  enqueue(1, "value", {5});
  const auto completed = log_.wait_for(2);
  ASSERT_EQ(completed.size(), 2u);
  ASSERT_TRUE(completed[0].error) << "no result expected";
  EXPECT_FALSE(completed[0].result);
  c.check(completed[0]);
  // An empty std::function tests false, so the cases that fail in the runtime itself skip this
  // check.
  if (c.fail_while_building) {
    EXPECT_EQ(ran.load(), 0) << "no host function runs";
  }
  ASSERT_FALSE(completed[1].error);
  EXPECT_EQ(host_test::scalar_of((*completed[1].result)[0].get()), 5);
  EXPECT_EQ(log_.now().size(), 2u) << "exactly one completion per call";
}

// The first two cases fail inside the runtime, one in a function and one at the lookup. The others
// throw while the arguments are built, and what they throw has to reach the completion with its
// class and contents.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueFailureTest,
    testing::Values(
        FailureCase{"HostError", "fail", nullptr,
                    [](const Completed& c) {
                      try {
                        c.rethrow();
                      } catch (const RuntimeException& e) {
                        EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_running);
                        EXPECT_EQ(e.message(), "It failed.");
                        EXPECT_EQ(e.identifier(), std::string("test:fail"));
                        // `host_error` throws with an empty stack and `run` adds one frame for
                        // "fail". Nothing invoked it, so there is no second frame.
                        ASSERT_EQ(e.stack().size(), 1u);
                        EXPECT_EQ(e.stack()[0].name, "fail");
                      }
                    }},
        FailureCase{"UnknownFunction", "no_such_function", nullptr,
                    [](const Completed& c) {
                      try {
                        c.rethrow();
                      } catch (const RuntimeException& e) {
                        EXPECT_EQ(e.identifier(), std::string("VELTRA:UndefinedFunction"));
                        EXPECT_EQ(e.message(), "Undefined function 'no_such_function'.");
                      }
                    }},
        FailureCase{"ArgumentRuntimeExceptionKeepsAdditionalData", "counted_value",
                    [] {
                      throw RuntimeException(vtutil::cmddistributor::in_execution_arguments,
                                             "bad body", boost::none, {},
                                             boost::make_shared<const TestData>());
                    },
                    [](const Completed& c) {
                      try {
                        c.rethrow();
                      } catch (const RuntimeException& e) {
                        EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_arguments);
                        EXPECT_EQ(e.message(), "bad body");
                        // The pointer is to the base class, so the cast is what shows that the
                        // original object arrived.
                        const auto* data = dynamic_cast<const TestData*>(e.getAdditionalData().get());
                        ASSERT_NE(data, nullptr);
                        EXPECT_EQ(data->code, 7);
                      }
                    }},
        FailureCase{"ArgumentRuntimeExceptionKeepsItsErrorInfo", "counted_value",
                    [] {
                      // The detail is attached outside the fields of RuntimeException, so an
                      // exception rebuilt from its status and message alone would lose it.
                      throw boost::enable_error_info(RuntimeException(
                          vtutil::cmddistributor::in_execution_arguments, "bad body"))
                          << TestDetail("at rhs[0]");
                    },
                    [](const Completed& c) {
                      try {
                        c.rethrow();
                      } catch (const RuntimeException& e) {
                        EXPECT_EQ(e.message(), "bad body");
                        const std::string* detail = boost::get_error_info<TestDetail>(e);
                        ASSERT_NE(detail, nullptr);
                        EXPECT_EQ(*detail, "at rhs[0]");
                      }
                    }},
        FailureCase{"ArgumentDerivedStdErrorKeepsClassAndMessage", "counted_value",
                    [] { throw DerivedFailure("derived"); },
                    [](const Completed& c) {
                      try {
                        c.rethrow();
                      } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "derived");
                      }
                    }},
        FailureCase{"ArgumentExceptionThrownThroughBoostKeptAsThrown", "counted_value",
                    [] { boost::throw_exception(DerivedFailure("derived")); },
                    [](const Completed& c) {
                      // boost::throw_exception may throw an object of a class derived from
                      // DerivedFailure; a handler that takes a reference to DerivedFailure catches
                      // that as well.
                      try {
                        c.rethrow();
                      } catch (const DerivedFailure& e) {
                        EXPECT_STREQ(e.what(), "derived");
                      }
                    }},
        FailureCase{"ArgumentExceptionNotFromStd", "counted_value",
                    [] { throw NotAStdException{3}; },
                    [](const Completed& c) {
                      // Thrown by a host function, this would come out of `run` as
                      // VELTRA:CppException. Thrown while the arguments are built, it must arrive
                      // as it is.
                      try {
                        c.rethrow();
                      } catch (const NotAStdException& e) {
                        EXPECT_EQ(e.code, 3);
                      }
                    }},
        FailureCase{"ArgumentOutOfMemory", "counted_value", [] { throw std::bad_alloc(); },
                    [](const Completed& c) { EXPECT_THROW(c.rethrow(), std::bad_alloc); }}),
    [](const auto& info) { return info.param.name; });

// The queue's threads spin a little before they sleep; work that comes
// while they spin, and work that comes once they sleep, must both wake them.
struct WakeCase {
  const char* name;
  std::chrono::milliseconds pause;  // between one call's completion and the next step
  friend void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }
};

// Each test runs once with no pause, when the threads may still spin, and once with 20 ms, when
// they should be asleep.
class QueueWakeTest : public QueueTest, public testing::WithParamInterface<WakeCase> {};

TEST_P(QueueWakeTest, CallsAndCancelsAfterAPauseAreTakenUp) {
  const auto pause = GetParam().pause;
  enqueue(0, "value", {0});
  ASSERT_EQ(log_.wait_for(1).size(), 1u);
  std::this_thread::sleep_for(pause);  // both threads idle
  enqueue(1, "value", {1});
  ASSERT_EQ(log_.wait_for(2).size(), 2u) << "the host thread took up the call";

  std::this_thread::sleep_for(pause);
  hold_host(2);
  // Cancelled while the host is held, call 3 overtakes the gate: the completions come in the order
  // 0, 1, 3, 2, so index 2 holds call 3 and index 3 holds call 2.
  auto queued = enqueue(3, "value", {3});
  std::this_thread::sleep_for(pause);  // the completion thread idle, the host held
  EXPECT_TRUE(queue_.cancel(queued->getIIP()->getIdentifier(), true));
  const auto completed = log_.wait_for(3);
  EXPECT_EQ(completed.at(2).call, 3) << "the completion thread ran the cancelled call's completion";
  open_gate();
  EXPECT_EQ(log_.wait_for(4).at(3).call, 2);
}

INSTANTIATE_TEST_SUITE_P(Pauses, QueueWakeTest,
                         testing::Values(WakeCase{"none", std::chrono::milliseconds(0)},
                                         WakeCase{"past_the_spin", std::chrono::milliseconds(20)}),
                         [](const testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST_F(QueueTest, CancelOfAQueuedCallCompletesItAtOnce) {
  hold_host(0);
  auto queued = enqueue(1, "value", {1});
  // A second waiting call, to show that a cancel takes out only the call it names.
  auto after = enqueue(2, "value", {2});
  // A reference into the request, which `queued` keeps alive to the end of the test.
  const auto& id = queued->getIIP()->getIdentifier();
  EXPECT_TRUE(queue_.cancel(id, true));
  // The host is still held by the gate, so this completion came from the
  // cancel itself.
  const auto first = log_.wait_for(1).at(0);
  EXPECT_EQ(first.call, 1);
  EXPECT_TRUE(first.was_ready);
  try {
    first.rethrow();
  } catch (const RuntimeException& e) {
    EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_cancelled);
    EXPECT_EQ(e.message(), "Call cancelled: the server is stopping.");
  }
  EXPECT_FALSE(queue_.cancel(id, true)) << "a cancelled call is gone";
  // Cancelled for another reason, it says so.
  auto other = enqueue(3, "value", {3});
  EXPECT_TRUE(queue_.cancel_for(other->getIIP()->getIdentifier(), true, "Call cancelled: the client went away."));
  const auto second = log_.wait_for(2).at(1);
  EXPECT_EQ(second.call, 3);
  try {
    second.rethrow();
  } catch (const RuntimeException& e) {
    EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_cancelled);
    EXPECT_EQ(e.message(), "Call cancelled: the client went away.");
  }
  open_gate();
  // The two cancelled calls, 1 and 3, are already in the log; opening the gate adds the gate's own
  // completion and then that of call 2.
  const auto completed = log_.wait_for(4);
  ASSERT_EQ(completed.size(), 4u);
  EXPECT_EQ(completed[2].call, 0);
  EXPECT_EQ(completed[3].call, 2);
  EXPECT_FALSE(completed[3].error);
  // The queue forgets a call once it has ended, so a late cancel finds nothing, just like one for
  // an identifier it never had.
  EXPECT_FALSE(queue_.cancel(after->getIIP()->getIdentifier(), true)) << "finished";
  EXPECT_FALSE(queue_.cancel({12345, 0}, true)) << "unknown";
  EXPECT_EQ(log_.now().size(), 4u);
}

TEST_F(QueueTest, ListsTheRunningCallThenTheWaitingOnesWithTheirLabels) {
  EXPECT_TRUE(queue_.calls().empty());
  auto running = hold_host(0);
  // Queues a call whose label comes from its input data; the label's number also serves as the
  // call's number in the log.
  auto labelled = [&](std::uint64_t number, const std::string& text) {
    auto input = boost::make_shared<TestInput>();
    input->values = {1};
    input->label = {number, text};
    auto request = make_request("value", 2, input);
    queue_.enqueueWithFuture(request, log_.completion(static_cast<int>(number)), when);
    return request;
  };
  auto first = labelled(7, "calc/add");
  auto second = labelled(8, "calc/sub");
  // The gate is listed first because it is running; the two waiting calls follow in queue order.
  auto calls = queue_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].running);
  EXPECT_EQ(calls[0].id, running->getIIP()->getIdentifier());
  EXPECT_EQ(calls[0].function_name, "gate");
  EXPECT_FALSE(calls[0].label.number);
  EXPECT_FALSE(calls[1].running);
  EXPECT_EQ(calls[1].id, first->getIIP()->getIdentifier());
  EXPECT_EQ(calls[1].nargout, 2u);
  EXPECT_EQ(calls[1].label.number, 7u);
  EXPECT_EQ(calls[1].label.text, "calc/add");
  EXPECT_EQ(calls[2].label.number, 8u);
  // Not strictly less: two calls queued in quick succession may get the same time.
  EXPECT_LE(calls[1].queued_at, calls[2].queued_at);

  EXPECT_TRUE(queue_.cancel(first->getIIP()->getIdentifier(), true));
  // With the first labelled call gone, the second moves up from index 2 to index 1.
  calls = queue_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].label.number, 8u);
  open_gate();
  // Three completions: the cancelled call, the gate and the second labelled call. A call has to be
  // off the list by the time its completion has run, or the check below would fail now and then.
  log_.wait_for(3);
  EXPECT_TRUE(queue_.calls().empty());
}

TEST_F(QueueTest, CancelOfARunningCallSetsItsFlagAndCompletesWhenItReturns) {
  auto running = hold_host(0);
  const auto& id = running->getIIP()->getIdentifier();
  // The second argument allows a running call to be interrupted. Without it the flag is not set,
  // and the false result says that nothing was cancelled.
  EXPECT_FALSE(queue_.cancel(id, false)) << "a running call is left alone without interrupt";
  EXPECT_TRUE(queue_.cancel(id, true));
  // The gate stays shut here, so only the cancel can end the function. It returns in the normal
  // way, and so the future holds its result, 1, and not an error.
  const auto c = log_.wait_for(1).at(0);
  ASSERT_FALSE(c.error);
  EXPECT_EQ(host_test::scalar_of((*c.result)[0].get()), 1) << "the function saw the cancel";
  EXPECT_FALSE(queue_.cancel(id, true));
}

TEST_F(QueueTest, ExceptionsEscapingACompletionAreDropped) {
  // Two completions throw, one an exception from std and one a plain int, so that a handler for
  // std::exception alone would not be enough. Neither writes to the log, which leaves call 2 as
  // its first entry.
  queue_.enqueueWithFuture(make_request("value", 1),
                           [](cmddistributor::CallFuture<HyArrayResult>&) { throw std::runtime_error("x"); },
                           when);
  queue_.enqueueWithFuture(make_request("value", 1),
                           [](cmddistributor::CallFuture<HyArrayResult>&) { throw 42; }, when);
  enqueue(2, "value", {3});
  const auto c = log_.wait_for(1).at(0);
  EXPECT_EQ(c.call, 2);
  ASSERT_FALSE(c.error);
  EXPECT_EQ(host_test::scalar_of((*c.result)[0].get()), 3);
}

TEST_F(QueueTest, RefusesBadRequests) {
  // Runs one bad request and compares the message of the refusal; an exception of another type
  // passes through and fails the test.
  const auto check = [](const std::function<void()>& enqueue, const std::string& message) {
    try {
      enqueue();
      ADD_FAILURE() << "accepted; expected " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  check([&] { queue_.enqueueWithFuture(host_test::RequestPtr(), log_.completion(0), when); },
        "request cannot be null.");
  // Built by hand, without the IIP that the identifier is read from in the other tests.
  auto without_iip = boost::make_shared<host_test::Request>(
      "value", 1, cmddistributor::IqmStreamID, nullptr, nullptr,
      cmddistributor::UndefinedContextIdentifiers, boost::make_shared<TestInput>(), nullptr);
  check([&] { queue_.enqueueWithFuture(without_iip, log_.completion(0), when); },
        "request must contain an IIP.");
  check([&] { queue_.enqueueWithFuture(make_request("value", 1), {}, when); },
        "completion cannot be empty.");
  // The cast makes a mode that the queue does not accept.
  EXPECT_THROW(queue_.enqueueWithFuture(make_request("value", 1), log_.completion(0),
                                        vtutil::cmddistributor::WhenToDequeue(3)),
               std::invalid_argument);
  auto held = hold_host(0);
  // The same request has the same identifier, and its first call is still running, so a second one
  // could not be told from it.
  EXPECT_THROW(queue_.enqueueWithFuture(held, log_.completion(1), when), std::invalid_argument)
      << "the same call twice";
  open_gate();
  // Only the gate completes. The refused requests were given completions 0 and 1, and a stray run
  // of either would show up as an extra entry.
  EXPECT_EQ(log_.wait_for(1).size(), 1u);
  EXPECT_EQ(log_.now().size(), 1u) << "refused requests get no completion";
}

TEST_F(QueueTest, ShutdownCompletesQueuedCallsAndStopsTheRunningOne) {
  hold_host(0);
  for (int i = 1; i <= 3; ++i) enqueue(i, "value", {double(i)});
  // The gate is not opened first: the shutdown itself has to make the running function stop,
  // through its cancel flag.
  queue_.shutdown();
  const auto completed = log_.now();  // shutdown waits for every completion
  ASSERT_EQ(completed.size(), 4u);
  // The queued calls are completed first; the running one when it returns.
  std::vector<int> cancelled;
  for (const auto& c : completed) {
    // The running call is not turned into an error. It saw the cancel and returned 1, and that
    // result is what its completion gets.
    if (c.call == 0) {
      ASSERT_FALSE(c.error);
      EXPECT_EQ(host_test::scalar_of((*c.result)[0].get()), 1) << "the running call was asked to stop";
      continue;
    }
    try {
      c.rethrow();
    } catch (const RuntimeException& e) {
      EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_cancelled);
      EXPECT_EQ(e.message(), "Call cancelled: the host command queue is shutting down.");
      cancelled.push_back(c.call);
    }
  }
  // The cancelled calls complete in the order in which they were queued.
  EXPECT_EQ(cancelled, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(queue_.is_running());
  try {
    // Refused by an exception in the calling thread, so number 9 never appears in the log.
    enqueue(9, "value", {9});
    ADD_FAILURE() << "a stopped queue accepted a call";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "The host command queue is not running.");
  }

  // The registered functions are still there after a restart, and the log keeps its four entries,
  // so the new call has index 4.
  queue_.start();
  enqueue(10, "value", {10});
  const auto again = log_.wait_for(5);
  EXPECT_EQ(again[4].call, 10);
  EXPECT_FALSE(again[4].error);
}

TEST_F(QueueTest, StartAndShutdownAreRefusedOnTheQueuesThreads) {
  std::string from_host;
  queue_.runtime().register_function("stop_me", __FILE__, __LINE__, [&](HostCall&) {
    // Caught inside the host function: left to escape, it would be turned into a host error by
    // `run`, and the message could not be compared.
    try {
      queue_.shutdown();
    } catch (const std::logic_error& e) {
      from_host = e.what();
    }
    return HostCall::Outputs(1);
  });
  std::promise<std::string> from_completion;
  queue_.enqueueWithFuture(make_request("stop_me", 1),
                           [&](cmddistributor::CallFuture<HyArrayResult>&) {
                             try {
                               queue_.start();
                               // Set even when the start is wrongly accepted, so that the test
                               // fails on the comparison instead of waiting for ever.
                               from_completion.set_value("");
                             } catch (const std::logic_error& e) {
                               from_completion.set_value(e.what());
                             }
                           },
                           when);
  // Waiting here also makes `from_host` ready to read: the host function wrote it before its
  // completion set this promise.
  EXPECT_EQ(from_completion.get_future().get(),
            "The host command queue cannot be started from its own threads.");
  EXPECT_EQ(from_host, "The host command queue cannot be shut down from its own threads.");
  EXPECT_TRUE(queue_.is_running());
}

// Has no lock of its own. The test reads `text_` only after both completions are in the log, when
// the calls have done their writing.
class RecordingSink : public cmddistributor::OutputSink {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string text_;
};

TEST_F(QueueTest, WritesPrintedTextAndHostErrorsToTheCallsSinks) {
  queue_.runtime().register_function("chatty", __FILE__, __LINE__, [](HostCall& call) {
    call.print("hello ");
    call.print("world");
    return HostCall::Outputs(1);
  });
  // Both calls share the two sinks, so the checks also show that printed text stays out of the
  // error sink and the error message out of the output sink.
  auto out = boost::make_shared<RecordingSink>();
  auto err = boost::make_shared<RecordingSink>();
  queue_.enqueueWithFuture(make_request("chatty", 1, boost::make_shared<TestInput>(), out, err),
                           log_.completion(0), when);
  queue_.enqueueWithFuture(make_request("fail", 1, boost::make_shared<TestInput>(), out, err),
                           log_.completion(1), when);
  log_.wait_for(2);
  EXPECT_EQ(out->text_, "hello world");
  EXPECT_EQ(err->text_, "It failed.");
}

TEST_F(QueueTest, RunsZorExecuteInVeltraWithArgumentsFromTheInputData) {
  auto input = boost::make_shared<TestInput>();
  input->make = [] {
    std::vector<hyArray*> arguments;
    // The first argument names the function to run and the number of outputs wanted from it; what
    // follows is its input. `release()` gives up ownership, as the vector holds plain pointers.
    arguments.push_back(host_test::call_settings("value", 2).release());
    arguments.push_back(hyCreateDoubleScalar(4));
    return arguments;
  };
  queue_.enqueueWithFuture(make_request("zorExecuteInVeltra", 1, input), log_.completion(0), when);
  const auto c = log_.wait_for(1).at(0);
  ASSERT_FALSE(c.error);
  // The request asks for one output, and the two outputs of "value" come back inside it as a
  // 1-by-2 cell: 4 and 2 * 4 = 8.
  ASSERT_EQ(c.result->size(), 1u);
  const hyArray* cell = (*c.result)[0].get();
  ASSERT_EQ(hyGetClassID(cell), hyCELL_CLASS);
  ASSERT_EQ(hyGetM(cell), 1u);
  ASSERT_EQ(hyGetN(cell), 2u);
  EXPECT_EQ(host_test::scalar_of(hyGetCell(cell, 0)), 4);
  EXPECT_EQ(host_test::scalar_of(hyGetCell(cell, 1)), 8);
}

TEST_F(QueueTest, SerializedCallFormCarriesArgumentsAndRefusesSerializedOutputsForHostArrays) {
  std::vector<std::string> seen;
  queue_.runtime().register_function("describe", __FILE__, __LINE__, [&](HostCall& call) {
    for (const hyArray* in : call.inputs()) {
      seen.push_back(hyGetClassID(in) == hyCHAR_CLASS ? host_test::text_of(in)
                                                      : std::to_string(host_test::scalar_of(in)));
    }
    return HostCall::Outputs(1);
  });
  // Set before the call is queued, so that its arguments already go through the serialized form.
  queue_.set_call_form(cmddistributor::CallForm::serialized);
  auto input = boost::make_shared<TestInput>();
  input->make = [] {
    return std::vector<hyArray*>{hyCreateDoubleScalar(2.5), hyCreateString("text")};
  };
  queue_.enqueueWithFuture(make_request("describe", 1, input), log_.completion(0), when);
  const auto c = log_.wait_for(1).at(0);
  // The function did run and read both arguments. The failure checked below comes after that, when
  // the serialized outputs are to become the host arrays this future promises. Using
  // std::to_string on both sides keeps the number's format out of the comparison.
  EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(2.5), "text"}));
  try {
    c.rethrow();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot create completed event from :cmddistributor::detail::SerializedHyArrays");
  }
}

// A call queued with CompletionSite::host_thread_when_small has its
// completion run on the host thread when its outputs are small and no
// earlier completion waits or runs; on the completion thread otherwise,
// still in the order the calls ended.
TEST_F(QueueTest, SmallOutputsCompleteOnTheHostThreadWhereAllowedAndInOrder) {
  // Written on the host thread by each "sized" call and read by the test thread, hence atomic.
  std::atomic<std::thread::id> host_thread;
  queue_.runtime().register_function("sized", __FILE__, __LINE__, [&](HostCall& call) {
    host_thread = std::this_thread::get_id();
    const auto n = static_cast<std::size_t>(host_test::scalar_of(call.input(0)));
    HostCall::Outputs out;
    out.push_back(host_test::owned(hyCreateDoubleMatrix(n, 1, hyREAL)));
    return out;
  });
  constexpr auto here = cmddistributor::CompletionSite::host_thread_when_small;
  const auto queue_sized = [&](int call, std::size_t elements, cmddistributor::CompletionSite site) {
    auto input = boost::make_shared<TestInput>();
    input->values = {double(elements)};
    queue_.enqueueWithFuture(make_request("sized", 1, input), log_.completion(call), when, site);
  };
  // The largest number of doubles that still counts as small; one more element takes the outputs
  // over the limit.
  constexpr std::size_t small = cmddistributor::small_outputs_bytes / sizeof(double);

  // The calls completed on the host thread first: nothing else has gone to
  // the completion thread yet.
  queue_.enqueueWithFuture(make_request("fail", 1), log_.completion(0), when, here);
  queue_sized(1, small, here);
  queue_sized(2, small + 1, here);
  // Small enough to complete on the host thread, but queued for the completion thread, so the site
  // given by the caller decides.
  queue_sized(3, 1, cmddistributor::CompletionSite::completion_thread);
  auto done = log_.wait_for(4);
  EXPECT_EQ(done[0].thread, host_thread.load()) << "a host error is small";
  EXPECT_TRUE(done[0].error);
  EXPECT_EQ(done[1].thread, host_thread.load()) << "small outputs: on the host thread";
  EXPECT_NE(done[2].thread, host_thread.load()) << "large outputs: on the completion thread";
  EXPECT_NE(done[3].thread, host_thread.load()) << "not allowed: on the completion thread";

  // A small call that ends while a large one's completion still runs waits
  // for it on the completion thread.
  std::promise<void> release;
  // A shared future, because the completion is stored in a copyable function object and a plain
  // std::future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  auto input = boost::make_shared<TestInput>();
  input->values = {double(small + 1)};
  queue_.enqueueWithFuture(make_request("sized", 1, input),
                           [&, released](cmddistributor::CallFuture<HyArrayResult>& future) {
                             released.wait();
                             log_.completion(4)(future);
                           },
                           when, here);
  // Small and allowed on the host thread, but completion 4 is still waiting for `release`; running
  // this one at once would break the order.
  queue_sized(5, 1, here);
  // "gate" starts only after call 5 has ended. Had call 5 completed on the host thread, the log
  // would have five entries by now and not four.
  hold_host(6);  // the small call has ended
  EXPECT_EQ(log_.now().size(), 4u);
  release.set_value();
  open_gate();
  // The four earlier completions, then calls 4, 5 and 6.
  done = log_.wait_for(7);
  EXPECT_EQ(done[4].call, 4);
  EXPECT_EQ(done[5].call, 5);
  EXPECT_NE(done[5].thread, host_thread.load());
}

// What counts as small outputs: the bytes of their values, inside cells
// and structs too, up to a limit; a deep nest is not looked into.
TEST(OutputsWithinTest, CountsTheBytesOfValuesInsideCellsAndStructs) {
  using host_test::owned;
  const auto doubles = [](std::size_t n, hyComplexity c = hyREAL) { return owned(hyCreateDoubleMatrix(n, 1, c)); };
  const auto in_cell = [](matrix::array_ptr value) {
    hyArray* cell = hyCreateCellMatrix(1, 1);
    hySetCell(cell, 0, value.release());
    return owned(cell);
  };
  const auto in_struct = [](matrix::array_ptr value) {
    const char* names[] = {"f"};
    hyArray* s = hyCreateStructMatrix(1, 1, 1, names);
    hySetFieldByNumber(s, 0, 0, value.release());
    return owned(s);
  };
  // Wraps a scalar in `depth` cells, one inside the other, so its values stay tiny however deep it
  // gets.
  const auto nested = [&](int depth) {
    matrix::array_ptr a = host_test::scalar(1);
    for (int i = 0; i < depth; ++i) a = in_cell(std::move(a));
    return a;
  };
  struct Case {
    const char* name;
    matrix::array_ptr array;
    std::size_t limit;
    bool within;
  };
  // A double takes 8 bytes: 2048 of them make 16384, exactly the limit, and 2049 make 16392. A
  // complex element takes 16, so 1025 make 16400. The same 2048 doubles go over once inside a cell
  // or struct, so a container adds to the count. The deepest nest is far below its limit of
  // 1048576 bytes and is refused for its depth alone.
  Case cases[] = {
      {"scalar", host_test::scalar(1), 8, true},
      {"scalar over", host_test::scalar(1), 7, false},
      {"doubles at the limit", doubles(2048), 16384, true},
      {"doubles over", doubles(2049), 16384, false},
      {"complex counts twice", doubles(1025, hyCOMPLEX), 16384, false},
      {"bytes", owned(hyCreateNumericMatrix(16384, 1, hyINT8_CLASS, hyREAL)), 16384, true},
      {"inside a cell", in_cell(doubles(2048)), 16384, false},
      {"inside a struct", in_struct(doubles(2048)), 16384, false},
      {"a few cells deep", nested(3), 1024, true},
      {"too deep to look", nested(20), 1 << 20, false},
      {"unset output", nullptr, 0, true},
  };
  // Taken by reference and not const, because the array is moved out of the case into the outputs.
  for (Case& c : cases) {
    cmddistributor::OutputList outputs;
    outputs.push_back(std::move(c.array));
    EXPECT_EQ(cmddistributor::detail::outputs_within(outputs, c.limit), c.within) << c.name;
  }
  // 8192 and 8200 bytes would each fit alone, but together they make 16392, over the limit of
  // 16384.
  cmddistributor::OutputList two;
  two.push_back(doubles(1024));
  two.push_back(doubles(1025));
  EXPECT_FALSE(cmddistributor::detail::outputs_within(two, 16384)) << "outputs count together";
}

TEST(CmdDistributorInstanceTest, TheProcessQueueStartsAgainAfterShutdown) {
  CmdDistributor& queue = CmdDistributor::instance();
  EXPECT_EQ(&queue, &CmdDistributor::instance());
  queue.runtime().register_function("one", __FILE__, __LINE__, [](HostCall&) {
    HostCall::Outputs out;
    out.push_back(host_test::scalar(1));
    return out;
  });
  for (int round = 0; round < 2; ++round) {
    queue.start();
    queue.start();  // no effect while running
    CompletionLog log;
    queue.enqueueWithFuture(make_request("one", 1), log.completion(round), when);
    const auto c = log.wait_for(1).at(0);
    ASSERT_FALSE(c.error);
    EXPECT_EQ(host_test::scalar_of((*c.result)[0].get()), 1);
    // Comes before the end of the round, where `log` is destroyed, since the completion points at
    // it.
    queue.shutdown();
    queue.shutdown();  // no effect when stopped
    EXPECT_FALSE(queue.is_running());
  }
  // This queue lives on after the test, so the function is taken out again to leave the table as
  // it was.
  queue.runtime().remove_function("one");
}

}  // namespace
