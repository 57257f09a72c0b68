#include "detail/CmdDistributorRequest.hpp"

#include "TestSerializer.hpp"
#include "detail/CallCompletion.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "detail/FEvalInputAdapter.hpp"
#include "detail/ServerImpl.hpp"
#include "detail/ServerLifetime.hpp"
#include "orv/master/request_broker/error_code.hpp"
#include "orv/util/thread/event.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "hyarray/hyArray.hpp"
#include "kyzor/http_test/Connection.hpp"
#include "matrix/from_veltra.hpp"
#include "veltra/host/HostRuntime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::in_veltra {
namespace {

namespace request_broker = orv::master::request_broker;
namespace http_test = kyzor::http_test;
using orv::worker_protocol::error_code;
using veltra::host::HostCall;

// One instance serves the whole process, so a call form or shutdown set by one test would carry
// over into the next.
cmddistributor::CmdDistributor& queue() { return cmddistributor::CmdDistributor::instance(); }

// Takes ownership of a newly created array. A null result is treated as a failed allocation and
// thrown, so callers can use the pointer unchecked.
matrix::array_ptr owned(hyArray* a) {
  if (a == nullptr) throw std::bad_alloc();
  return matrix::from_veltra(a);
}

// A one-shot flag to wait on.
using Signal = orv::util::thread::event<bool>;

// Host functions of the tests, registered once on the process's queue.
struct HostFunctions {
  // What the "block" function tells, and waits for, in the test that armed
  // it: `running` once the call runs; after its cancel it waits for
  // `release` before it ends.
  struct Blocker {
    // Blockers are handed around by value: the test keeps one copy and the host function waits on
    // another. This works because copies of an event share one state.
    Signal running;
    Signal release;
  };

  // A new Blocker for the next "block" call; unless `hold`, that call ends
  // as soon as it is cancelled.
  Blocker arm_blocker(bool hold) {
    // A new pair of events for each arming, so that a signal from an earlier test can't satisfy
    // this one.
    Blocker b;
    // Releasing in advance makes the later wait() return at once, leaving the cancel as the only
    // thing the call waits for.
    if (!hold) b.release(true);
    const std::lock_guard<std::mutex> lock(blocker_mutex);
    blocker = b;
    return b;
  }

  std::mutex blocker_mutex;
  Blocker blocker;  // guarded by blocker_mutex
  std::atomic<bool> start_seen_before_run{false};
  // Points at a flag owned by the running test, or is null. The test must clear it before its flag
  // goes out of scope.
  std::atomic<bool>* start_seen = nullptr;

  HostFunctions() {
    // Lets a "block" call end on its cancel alone in a test that arms nothing.
    blocker.release(true);
    auto& runtime = queue().runtime();
    // Returns its inputs, as many as asked for.
    runtime.register_function("echo", __FILE__, __LINE__, [](HostCall& call) {
      HostCall::Outputs outputs;
      // Outputs are copies, so they have owners apart from the inputs. When more outputs than
      // inputs are asked for, the rest are filled with 0: two outputs from the single input 7 give
      // 7 and 0.
      for (std::size_t i = 0; i < call.nargout() && i < call.nargin(); ++i) {
        outputs.push_back(owned(hyDuplicateArray(call.input(i))));
      }
      while (outputs.size() < call.nargout()) outputs.push_back(owned(hyCreateDoubleScalar(0)));
      return outputs;
    });
    runtime.register_function("unset", __FILE__, __LINE__, [](HostCall& call) {
      // Makes as many slots as asked for but fills only the first, leaving the others without an
      // array. That is the state UnsetOutputsAreAnsweredAsEmptyDoubles needs.
      HostCall::Outputs outputs(call.nargout());
      if (!outputs.empty()) outputs[0] = owned(hyCreateDoubleScalar(5));
      return outputs;
    });
    runtime.register_function("fail", "fail.m", 12, [](HostCall&) -> HostCall::Outputs {
      veltra::host::host_error("test:fail", "It failed.");
    });
    // The file name and line given here come back in the error's stack, where a test compares
    // them.
    runtime.register_function("fail_plain", "fail_plain.m", 3, [](HostCall&) -> HostCall::Outputs {
      veltra::host::host_error("No identifier here.");
    });
    // Reports the directory and search path that are in effect while the call runs. It returns two
    // outputs whatever nargout is, so a call with nargout 0 also shows that surplus outputs are
    // dropped.
    runtime.register_function("where", __FILE__, __LINE__, [](HostCall& call) {
      std::string path;
      // A comma follows every entry, so "/p1" and "/p2" become "/p1,/p2,". An empty path is
      // reported as "-".
      for (const auto& entry : call.search_path()) path += entry + ",";
      HostCall::Outputs outputs;
      outputs.push_back(owned(hyCreateString(call.current_directory().c_str())));
      outputs.push_back(owned(hyCreateString(path.empty() ? "-" : path.c_str())));
      return outputs;
    });
    runtime.register_function("probe", __FILE__, __LINE__, [this](HostCall&) {
      // Samples the flag at the moment the function runs. Reading it after the call could not show
      // that the start event came first.
      start_seen_before_run = start_seen != nullptr && start_seen->load();
      HostCall::Outputs outputs;
      outputs.push_back(owned(hyCreateDoubleScalar(1)));
      return outputs;
    });
    // Runs until the call is cancelled (and released).
    runtime.register_function("block", __FILE__, __LINE__, [this](HostCall& call) -> HostCall::Outputs {
      // Copies the blocker under the lock and waits without it; holding the mutex while blocked
      // would stall the next arm_blocker().
      Blocker b;
      {
        const std::lock_guard<std::mutex> lock(blocker_mutex);
        b = blocker;
      }
      // From here on the test knows that the host thread is occupied by this call.
      b.running(true);
      while (!call.cancelled()) std::this_thread::yield();
      // Reached only after the cancel, so a test that holds the release keeps the host thread busy
      // while other cancels are carried out.
      b.release.wait();
      // A cancelled call ends with a host error, so its client still receives a body and not a
      // bare failure code.
      veltra::host::host_error("test:cancelled", "Stopped on request.");
    });
    // Takes the global lock (again) and builds arrays, as host code does.
    runtime.register_function("heavy", __FILE__, __LINE__, [](HostCall& call) {
      const std::lock_guard<foundation::msg_svc::threadutil::CountedMutex> lock(
          foundation::msg_svc::threadutil::host_global_lock());
      matrix::array_ptr sum = owned(hyCreateDoubleMatrix(1, 64, hyREAL));
      auto* data = static_cast<double*>(hyGetData(sum.get()));
      for (int i = 0; i < 64; ++i) data[i] = i;
      HostCall::Outputs outputs;
      // The last element is 63, so a call with one input returns 64.
      outputs.push_back(owned(hyCreateDoubleScalar(data[63] + static_cast<double>(call.nargin()))));
      return outputs;
    });
  }
};

// Never deleted, because the registered functions "probe" and "block" keep using the object
// through their captured this.
HostFunctions* host = nullptr;

// What one request's response handler received.
struct Answer {
  boost::system::error_code code;
  std::string body;
  // Separates an error that came with an explanatory response from one that came with only a code;
  // the body is empty in the second case and may be in the first.
  bool has_response = false;
};

// Collects the answers of a response handler and counts them.
class AnswerRecorder {
 public:
  request_broker::response_handler_type handler() {
    // The event is held by copy: the waiter may destroy the recorder as soon
    // as the value is stored, while the event still wakes it.
    return [this, answered = answered_](const boost::system::error_code& ec,
                                        const boost::intrusive_ptr<request_broker::Response>& r) {
      Answer a;
      a.code = ec;
      if (r) {
        a.has_response = true;
        // A response body is a sequence of buffers, joined and copied here because the answer is
        // read after the response may be gone.
        for (const auto& b : r->body()) a.body.append(static_cast<const char*>(b.data()), b.size());
      }
      {
        // The answer is stored before the event fires, so wait() finds at least one entry. The
        // lock is released first, so the woken thread doesn't run straight into it.
        const std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(a);
      }
      answered(true);
    };
  }
  // Returns the first answer. A second one would not show here, which is why tests also check
  // count().
  Answer wait() {
    answered_.wait();
    const std::lock_guard<std::mutex> lock(mutex_);
    return answers_.front();
  }
  std::size_t count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Answer> answers_;
  Signal answered_;
};

// Collects request events. The done event follows the answer, so it may
// arrive after a test has finished; the listener keeps the recorded state
// alive for that.
class EventRecorder {
 public:
  RequestListener listener() {
    // Captures the shared state and not the recorder, so a late event writes into memory that
    // still exists.
    return [state = state_](const RequestEvent& event) {
      const std::lock_guard<std::mutex> lock(state->mutex);
      // The pointer form of boost::get gives null for another kind of event. The reference form in
      // the other branch would throw if the event were not a done event.
      if (const auto* start = boost::get<RequestStartInfo>(&event)) {
        state->starts.push_back(*start);
        state->started = true;
      } else {
        state->dones.push_back(boost::get<RequestDoneInfo>(event));
        // Fired after the record is stored, so wait_done() can take the front entry without
        // checking.
        state->done(true);
      }
    };
  }
  // Blocks until a done event arrives, so call it only where one is due. Tests that expect none
  // compare done_count() with 0.
  RequestDoneInfo wait_done() {
    state_->done.wait();
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dones.front();
  }
  // Returns a copy made under the lock, so that a test can look through it while further events
  // arrive.
  std::vector<RequestStartInfo> starts() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->starts;
  }
  std::size_t done_count() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dones.size();
  }
  bool started() const { return state_->started; }

 private:
  struct State {
    std::mutex mutex;
    std::vector<RequestStartInfo> starts;  // guarded by mutex
    std::vector<RequestDoneInfo> dones;    // guarded by mutex
    Signal done;
    std::atomic<bool> started{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RequestExecutionTest : public testing::Test {
 protected:
  // Runs once for every suite built on this fixture, including the derived ones, so the host
  // functions are created only the first time.
  static void SetUpTestSuite() {
    queue().start();
    if (host == nullptr) host = new HostFunctions;  // lives with the process's queue
  }

  void SetUp() override {
    // Some tests switch the queue to the serialized form and leave it so; setting it here gives
    // the next test its expected start.
    queue().set_call_form(cmddistributor::CallForm::host_arrays);
    ComponentDefinition d;
    // Only "echo" is listed, but tests that make requests directly can call any registered host
    // function, because the broker's function lookup isn't involved.
    d.functions = {"echo"};
    registry_ = boost::make_shared<detail::ComponentRegistry>();
    entry_ = detail::add_component(registry_, "calc", d);
  }

  // A request's shared state as the broker's factory makes it.
  boost::shared_ptr<FEvalInfo> info(const std::string& function, std::size_t body_size,
                                    ComponentDefinition definition = {}) {
    // The current serializer_ is stored in the request, so a test that wants another one must
    // replace it before this call. Requests are numbered from 0 within a test.
    return boost::make_shared<FEvalInfo>(io_service_, entry_, std::move(definition), function, body_size,
                                         next_number_++, serializer_, events_.listener(), stopping_);
  }

  // Runs a request for `function` with `body` delivered in one piece and
  // returns its answer.
  Answer run(const std::string& function, const std::string& body, AnswerRecorder& answers) {
    // The declared size tells the request when its body is complete. With size 0 the call has
    // already started when the factory returns, so nothing is delivered below.
    auto request = detail::make_cmd_distributor_request(info(function, body.size()), answers.handler());
    if (!body.empty()) {
      // The buffer only points into body, which stays alive because run() doesn't return before
      // the answer. The receive handler can be empty, since the call doesn't depend on it.
      request->async_receive_body({boost::asio::buffer(body)}, [](const boost::system::error_code&, std::size_t) {});
    }
    return answers.wait();
  }

  boost::asio::io_service io_service_;  // not run: the requests' handlers are posted to it
  boost::shared_ptr<detail::ComponentRegistry> registry_;
  ComponentEntry entry_;
  boost::shared_ptr<test::TestSerializer> serializer_ = boost::make_shared<test::TestSerializer>();
  boost::shared_ptr<detail::StoppingSignal> stopping_ = boost::make_shared<detail::StoppingSignal>();
  EventRecorder events_;
  std::uint64_t next_number_ = 0;
};

TEST_F(RequestExecutionTest, CallAnswersWithTheOutputsAndAnnouncesStartAndDoneWithKeepableCopies) {
  AnswerRecorder answers;
  // In the test format the first number is the count of outputs and the rest are inputs, with t:
  // marking text. So this asks for two outputs and passes 3 and 'hi'. The answer gives the count,
  // then class, size and value of each output, where 6 is a double and 4 is text.
  const Answer a = run("echo", "2 3 t:hi", answers);
  EXPECT_FALSE(a.code);
  EXPECT_EQ(a.body, "n=2;6:1x1=3;4:1x2='hi'");
  EXPECT_TRUE(serializer_->saw_context);
  // The body is read on the host thread under the global lock; the answer
  // is written without it, a small one right after the call on the host
  // thread.
  EXPECT_TRUE(serializer_->parsed_under_global_lock);
  EXPECT_FALSE(serializer_->written_under_global_lock);
  // A default-constructed id belongs to no thread, so this shows that the reading thread was
  // really recorded before the ids are compared.
  EXPECT_NE(serializer_->parse_thread.load(), std::thread::id());
  EXPECT_EQ(serializer_->result_thread.load(), serializer_->parse_thread.load());
  EXPECT_NE(serializer_->parse_thread.load(), std::this_thread::get_id());

  // The done event is the last one of a request, so once it is here the start event has been
  // recorded too.
  const RequestDoneInfo done = events_.wait_done();
  const auto starts = events_.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].request_id, 0u);
  EXPECT_EQ(starts[0].function_name, "echo");
  EXPECT_EQ(starts[0].nargout, 2u);
  EXPECT_TRUE(starts[0].component_entry.is_active());
  ASSERT_EQ(starts[0].inputs.size(), 2u);
  EXPECT_EQ(done.request_id, 0u);
  EXPECT_FALSE(done.error);
  ASSERT_EQ(done.outputs.size(), 2u);
  // The copies are the listener's: still readable after the request is over.
  EXPECT_EQ(test::describe(starts[0].inputs[0].get()), "6:1x1=3");
  EXPECT_EQ(test::describe(starts[0].inputs[1].get()), "4:1x2='hi'");
  EXPECT_EQ(test::describe(done.outputs[1].get()), "4:1x2='hi'");
  EXPECT_EQ(answers.count(), 1u);
}

TEST_F(RequestExecutionTest, StartEventPrecedesTheFunctionAndDoneEventFollowsTheAnswer) {
  std::atomic<bool> answered{false};
  std::atomic<bool> done_after_answer{false};
  std::atomic<bool> started{false};
  // Set before the request is made, because a request without a body starts its call inside the
  // factory.
  host->start_seen = &started;
  Signal finished;
  // Built by hand instead of through info(), because this test needs its own listener.
  auto i = boost::make_shared<FEvalInfo>(
      io_service_, entry_, ComponentDefinition(), "probe", 0, 7, serializer_,
      [&](const RequestEvent& event) {
        if (boost::get<RequestStartInfo>(&event)) started = true;
        if (boost::get<RequestDoneInfo>(&event)) {
          // Samples the answer flag inside the done event; checked any later, it would be true in
          // either order.
          done_after_answer = answered.load();
          finished(true);
        }
      },
      stopping_);
  detail::make_cmd_distributor_request(
      i, [&](const boost::system::error_code&, const boost::intrusive_ptr<request_broker::Response>&) {
        answered = true;
      });
  // The handlers capture this test's locals by reference, so the test has to stay here until the
  // done event has come.
  finished.wait();
  host->start_seen = nullptr;
  EXPECT_TRUE(host->start_seen_before_run);
  EXPECT_TRUE(done_after_answer);
}

TEST_F(RequestExecutionTest, EmptyBodyStartsItsCallInsideTheFactory) {
  // With the queue refusing calls, the factory itself fails: the call was
  // started before the request object was handed out.
  queue().shutdown();
  AnswerRecorder refused;
  EXPECT_THROW(detail::make_cmd_distributor_request(info("echo", 0), refused.handler()), boost::system::system_error);
  queue().start();
  EXPECT_EQ(refused.count(), 0u);
  EXPECT_EQ(events_.done_count(), 0u);

  AnswerRecorder answers;
  detail::make_cmd_distributor_request(info("echo", 0), answers.handler());
  const Answer a = answers.wait();
  EXPECT_FALSE(a.code);
  EXPECT_EQ(a.body, "n=0");
}

TEST_F(RequestExecutionTest, BodyInSeveralChunksStartsTheCallAfterTheLastChunk) {
  const std::string body = "1 42.5";
  AnswerRecorder answers;
  auto request = detail::make_cmd_distributor_request(info("echo", body.size()), answers.handler());
  std::vector<std::size_t> reported;
  // The pieces are "1 ", "42" and ".5". The number is split, so a call started one piece early
  // would answer 42 and not 42.5.
  for (std::size_t at = 0; at < body.size(); at += 2) {
    const std::string chunk = body.substr(at, 2);
    request->async_receive_body({boost::asio::buffer(chunk)},
                                [&](const boost::system::error_code& ec, std::size_t n) {
                                  EXPECT_FALSE(ec);
                                  reported.push_back(n);
                                });
    // Runs the receive handler while chunk is still alive, since the buffer only points into it.
    io_service_.poll();
    // poll() leaves the service stopped once it runs out of work, and without a restart the next
    // poll() would run no handler.
    io_service_.restart();
  }
  // Every piece is reported with its own size, not with a running total.
  EXPECT_EQ(reported, (std::vector<std::size_t>{2, 2, 2}));
  EXPECT_EQ(answers.wait().body, "n=1;6:1x1=42.5");
  events_.wait_done();
  EXPECT_EQ(events_.starts().size(), 1u);
}

TEST_F(RequestExecutionTest, BodyThatCannotBeBufferedIsRefusedWithNoBufferSpaceAndNoCall) {
  AnswerRecorder answers;
  auto request = detail::make_cmd_distributor_request(info("echo", 8), answers.handler());
  // One byte is enough behind the huge size, because the refusal comes before anything is copied
  // from it.
  static const char byte = 0;
  // More than a streambuf can ever hold: the storage refuses it before it
  // tries to allocate, so the test runs the same under AddressSanitizer.
  const boost::asio::const_buffer huge(&byte, std::numeric_limits<std::size_t>::max() - 4096);
  boost::system::error_code got;
  // Starts at a value other than the expected one, so that 0 proves the handler was called.
  std::size_t taken = 1;
  request->async_receive_body({huge}, [&](const boost::system::error_code& ec, std::size_t n) {
    got = ec;
    taken = n;
  });
  io_service_.poll();
  // On Linux 105 is ENOBUFS, the system's "no buffer space available".
  EXPECT_EQ(got, boost::system::error_code(105, boost::system::system_category()));
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(answers.count(), 0u);
}

TEST_F(RequestExecutionTest, CallSettingsStructWithAndWithoutDirectoryAndPath) {
  struct Case {
    const char* name;
    boost::optional<std::string> directory;
    boost::optional<std::vector<std::string>> path;
    std::string directory_field, path_field;
  };
  // A missing path becomes an empty double (6:0x0) and an empty list becomes an empty cell array
  // (1:1x0), so the host side can tell "not set" from "set to nothing".
  const Case cases[] = {
      {"Neither", boost::none, boost::none, "6:0x0", "6:0x0"},
      {"Both", std::string("/tmp"), std::vector<std::string>{"/a", "/b", "/c"}, "4:1x4='/tmp'", "1:1x3"},
      {"EmptyPath", boost::none, std::vector<std::string>{}, "6:0x0", "1:1x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentDefinition d;
    d.working_directory = c.directory;
    d.path = c.path;
    auto i = info("echo", 0, d);
    const std::string body = "3 1.5";
    // Writes straight into the request's stream buffer. No request object exists, so no call
    // starts and the arguments can be built on the test's own thread.
    i->body.sputn(body.data(), static_cast<std::streamsize>(body.size()));
    const cmddistributor::ArgumentList raw =
        cmddistributor::FEvalInputAdapter<boost::shared_ptr<FEvalInfo>>::get_arguments(i);
    std::vector<matrix::array_ptr> args;
    // Gives each raw array an owner before the first ASSERT below can leave the test.
    for (hyArray* a : raw) args.push_back(matrix::from_veltra(a));
    // The settings struct and the single input 1.5; the leading 3 of the body is the output count
    // and goes into the struct.
    ASSERT_EQ(args.size(), 2u);
    const hyArray* s = args[0].get();
    ASSERT_EQ(hyGetClassID(s), hySTRUCT_CLASS);
    ASSERT_EQ(hyGetNumberOfFields(s), 4);
    // The order matters as well as the names, since the fields are read by position from here on.
    const char* names[] = {"functionName", "numberOfOutputs", "workingDirectory", "veltraPath"};
    for (int k = 0; k < 4; ++k) EXPECT_STREQ(hyGetFieldNameByNumber(s, k), names[k]);
    EXPECT_EQ(test::describe(hyGetFieldByNumber(s, 0, 0)), "4:1x4='echo'");
    EXPECT_EQ(test::describe(hyGetFieldByNumber(s, 0, 1)), "6:1x1=3");  // a double
    EXPECT_EQ(test::describe(hyGetFieldByNumber(s, 0, 2)), c.directory_field);
    EXPECT_EQ(test::describe(hyGetFieldByNumber(s, 0, 3)), c.path_field);
    // Cell indexes start at 0, so index 2 is the third path entry, "/c".
    if (c.path && !c.path->empty()) {
      EXPECT_EQ(test::describe(hyGetCell(hyGetFieldByNumber(s, 0, 3), 2)), "4:1x2='/c'");
    }
    EXPECT_EQ(test::describe(args[1].get()), "6:1x1=1.5");
    // Reading the body also leaves the serializer's context in the request, where it is available
    // for writing the result.
    EXPECT_NE(dynamic_cast<test::TestContext*>(i->context.get()), nullptr);
  }
}

TEST_F(RequestExecutionTest, DirectoryAndPathReachTheHostFunction) {
  // A directory that exists on the machine, since the call is to run in it.
  const std::string directory = std::filesystem::temp_directory_path().string();
  ComponentDefinition d;
  d.working_directory = directory;
  d.path = std::vector<std::string>{"/p1", "/p2"};
  AnswerRecorder answers;
  detail::make_cmd_distributor_request(info("where", 0, d), answers.handler());
  EXPECT_EQ(answers.wait().body, "n=0");  // nargout 0 answers no output

  // A second recorder, because wait() on the first one would return its earlier answer again.
  AnswerRecorder with_outputs;
  const std::string body = "2";
  auto request = detail::make_cmd_distributor_request(info("where", body.size(), d), with_outputs.handler());
  request->async_receive_body({boost::asio::buffer(body)}, [](const boost::system::error_code&, std::size_t) {});
  const std::string answer = with_outputs.wait().body;
  // Searches for the quoted text, so the check doesn't depend on the count and sizes written
  // around it.
  EXPECT_NE(answer.find("'" + directory + "'"), std::string::npos) << answer;
  EXPECT_NE(answer.find("'/p1,/p2,'"), std::string::npos) << answer;
}

TEST_F(RequestExecutionTest, UnsetOutputsAreAnsweredAsEmptyDoubles) {
  AnswerRecorder answers;
  // Three outputs are asked for and the function sets one: the 5 comes first, followed by two
  // empty doubles.
  EXPECT_EQ(run("unset", "3", answers).body, "n=3;6:1x1=5;6:0x0;6:0x0");
  const RequestDoneInfo done = events_.wait_done();
  ASSERT_EQ(done.outputs.size(), 3u);
  // The listener's copy holds the empty double too, so listeners don't have to handle a missing
  // array here.
  EXPECT_EQ(test::describe(done.outputs[2].get()), "6:0x0");
}

// The rows of the failure table that a call through the queue reaches.
struct FailureCase {
  std::string name;
  std::string function = "echo";
  std::string body;
  std::string content_type = "test/plain";  // what the serializer reports
  test::TestSerializer::ResultMode mode = test::TestSerializer::ResultMode::normal;
  boost::system::error_code code;  // the answer's code (success: a body)
  std::string body_prefix = {};    // of a body answer, or of an error answer's reason ("" = none)
  std::string done_error = {};     // "" = no error in the done event
  // Makes GoogleTest print the row's name in place of the bytes of the struct.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class RequestFailureTest : public RequestExecutionTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailureTest, AnswersOnceWithItsCodeAndAnnouncesDone) {
  const FailureCase& c = GetParam();
  // Replaced before run(), which hands the current serializer to the request.
  serializer_ = boost::make_shared<test::TestSerializer>(c.content_type);
  serializer_->result_mode = c.mode;
  AnswerRecorder answers;
  const Answer a = run(c.function, c.body, answers);
  EXPECT_EQ(a.code, c.code);
  // A response is due for a body answer and for an error with a reason. The rows that expect an
  // error and leave body_prefix empty must come without one.
  EXPECT_EQ(a.has_response, !c.code || !c.body_prefix.empty());
  // Compares only as many characters as the row gives, so an empty prefix accepts any body.
  EXPECT_EQ(a.body.substr(0, c.body_prefix.size()), c.body_prefix);
  // A done event is expected in every row, even where the body couldn't be read and the function
  // was not called.
  const RequestDoneInfo done = events_.wait_done();
  EXPECT_EQ(done.error ? done.error->message : "", c.done_error);
  EXPECT_EQ(answers.count(), 1u);
}

using Mode = test::TestSerializer::ResultMode;
const boost::system::error_code ok;
// A body "fail:N" makes the test serializer report reading failure N. The same failure 1 becomes
// invalid_json or invalid_message, depending on the content type the serializer reports. An error
// raised by the function itself is a successful answer with an error body, hence the code ok. Only
// host errors and the unsupported output type put an error into the done event; the writer
// failures don't.
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestFailureTest,
    testing::Values(
        FailureCase{.name = "InvalidMessage", .body = "fail:0", .code = error_code::invalid_message(),
                    .body_prefix = "test reading failure fail:0"},
        FailureCase{.name = "UnreadableJson", .body = "fail:1", .content_type = "application/json",
                    .code = error_code::invalid_json(), .body_prefix = "test reading failure fail:1"},
        FailureCase{.name = "UnreadableOther", .body = "fail:1", .code = error_code::invalid_message(),
                    .body_prefix = "test reading failure fail:1"},
        FailureCase{.name = "NoNargout", .body = "fail:2", .code = error_code::no_nargout(),
                    .body_prefix = "test reading failure fail:2"},
        FailureCase{.name = "NoRhs", .body = "fail:3", .code = error_code::no_rhs(),
                    .body_prefix = "test reading failure fail:3"},
        FailureCase{.name = "InvalidRhs", .body = "fail:4", .code = error_code::invalid_rhs(),
                    .body_prefix = "test reading failure fail:4"},
        FailureCase{.name = "OutOfMemory", .body = "fail:5", .code = error_code::unknown_error(),
                    .body_prefix = "test reading failure fail:5"},
        FailureCase{.name = "OtherCode", .body = "fail:77", .code = error_code::unknown_error(),
                    .body_prefix = "test reading failure fail:77"},
        FailureCase{.name = "HostError", .function = "fail", .body = "1", .code = ok,
                    .body_prefix = "error:It failed.|test:fail|1", .done_error = "It failed."},
        FailureCase{.name = "UnknownFunction", .function = "nosuch", .body = "1", .code = ok,
                    .body_prefix = "error:Undefined function", .done_error = "Undefined function 'nosuch'."},
        FailureCase{.name = "Unsupported", .body = "1 2", .mode = Mode::unsupported,
                    .code = error_code::return_type_not_supported(), .body_prefix = "unsupported output",
                    .done_error = "Unsupported result type."},
        FailureCase{.name = "ResultFails", .body = "1 2", .mode = Mode::failing, .code = error_code::unknown_error(),
                    .body_prefix = "result writer broke"},
        FailureCase{.name = "WriterFails", .body = "1 2", .mode = Mode::writer_fails,
                    .code = request_broker::error_code::serialization_error()},
        FailureCase{.name = "WriterShortOfItsSize", .body = "1 2", .mode = Mode::short_writer,
                    .code = request_broker::error_code::serialization_error()}),
    [](const auto& info) { return info.param.name; });

TEST_F(RequestExecutionTest, HostErrorWithoutIdentifierGivesAnEmptyIdentifierAndItsStack) {
  AnswerRecorder answers;
  EXPECT_EQ(run("fail_plain", "1", answers).body, "error:No identifier here.|<none>|1");
  const RequestDoneInfo done = events_.wait_done();
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->identifier, "");
  ASSERT_EQ(done.error->stack.size(), 1u);
  // These are the values "fail_plain" was registered with, so the stack points to the registered
  // place and not to this file.
  EXPECT_EQ(done.error->stack[0].file, "fail_plain.m");
  EXPECT_EQ(done.error->stack[0].name, "fail_plain");
  EXPECT_EQ(done.error->stack[0].line, 3);
}

TEST_F(RequestExecutionTest, OutputsInTheSerializedFormAreAnUnexpectedFailure) {
  queue().set_call_form(cmddistributor::CallForm::serialized);
  AnswerRecorder answers;
  EXPECT_EQ(run("echo", "1 2", answers).code, error_code::unknown_error());
  // The done event still comes, but without an error: the function itself succeeded, and only the
  // form of its outputs was unexpected.
  EXPECT_FALSE(events_.wait_done().error);
  EXPECT_EQ(answers.count(), 1u);
}

// Outcomes the host never produces, handed to the completion directly.
TEST_F(RequestExecutionTest, FirstOutputThatIsNotACellIsAnsweredUnknownError) {
  // No request is made from this state; it is passed to the completion together with a future
  // filled in by hand.
  auto i = info("echo", 0);
  auto result = boost::make_shared<cmddistributor::HyArrayResult::element_type>();
  // A plain double stands where the completion expects a cell.
  result->emplace_back(hyCreateDoubleScalar(1));
  cmddistributor::CallFuture<cmddistributor::HyArrayResult> future;
  // The future gets its value before complete_call() sees it, so the completion has nothing to
  // wait for.
  future.set_value(result);
  AnswerRecorder answers;
  // The client is answered and the exception still leaves the completion, so both effects are
  // checked.
  EXPECT_THROW(detail::complete_call(i, answers.handler(), future), std::runtime_error);
  EXPECT_EQ(answers.wait().code, error_code::unknown_error());
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_FALSE(events_.wait_done().error);
}

TEST_F(RequestExecutionTest, CallQueuedAfterTheStoppingSignalFiredIsCancelledAtOnce) {
  (*stopping_)();
  AnswerRecorder answers;
  const Answer a = run("block", "1", answers);
  // The call is queued before the cancel reaches it, so the host thread may
  // have taken it already; then the running call is asked to stop.
  const std::string start = a.body.substr(0, 15);
  EXPECT_TRUE(start == "error:Call canc" || start == "error:Stopped o") << a.body;
  ASSERT_TRUE(events_.wait_done().error);
}

TEST_F(RequestExecutionTest, StopCancelsTheRunningAndTheQueuedCallsEachAnsweredOnce) {
  // The running call holds the host thread until every queued call has
  // been cancelled, so none of them can start meanwhile.
  const HostFunctions::Blocker blocker = host->arm_blocker(true);
  AnswerRecorder running;
  detail::make_cmd_distributor_request(info("block", 0), running.handler());
  // Without this wait the stop could arrive while the first call was still queued, and no running
  // call would be tested.
  blocker.running.wait();
  // Held by pointer because the response handlers keep the recorder's address, which must not
  // change when the vector grows.
  std::vector<std::unique_ptr<AnswerRecorder>> queued;
  for (int k = 0; k < 5; ++k) {
    queued.push_back(std::make_unique<AnswerRecorder>());
    detail::make_cmd_distributor_request(info("echo", 0), queued.back()->handler());
  }
  (*stopping_)();
  // Released only after the stopping signal has been fired, so the host thread can't move on to a
  // queued call before its cancel.
  blocker.release(true);
  EXPECT_EQ(running.wait().body, "error:Stopped on request.|test:cancelled|1");
  for (auto& q : queued) {
    const Answer a = q->wait();
    EXPECT_EQ(a.body.substr(0, 15), "error:Call canc");
  }
  // Every completion has run once (its done event) and answered once.
  for (auto& q : queued) EXPECT_EQ(q->count(), 1u);
  EXPECT_EQ(running.count(), 1u);
}

// Through a real server and HTTP.
class RequestHttpTest : public RequestExecutionTest {
 protected:
  // The base part comes first: it resets the queue's call form and prepares the members used here.
  void SetUp() override {
    RequestExecutionTest::SetUp();
    // The lambda shares the fixture's serializer object. A test can change settings on that object
    // and the server will see them, but assigning a new serializer_ after this has no effect on
    // the server.
    server_ = std::make_unique<detail::ServerImpl>(0, [s = serializer_] {
      detail::SerializerMap map;
      map.emplace("test/plain", s);
      // Reports "application/json", so that unreadable bodies are invalid_json.
      map.emplace("application/json", boost::make_shared<test::TestSerializer>("application/json"));
      return map;
    });
    ComponentDefinition d;
    d.functions = {"echo", "heavy", "block", "fail"};
    server_->add_component("calc", d);
    // Subscribed before the server starts, so the first request is recorded too.
    subscription_ = server_->listen_for_requests(events_.listener());
    server_->start();
    port_ = static_cast<std::uint16_t>(server_->get_port());
  }
  void TearDown() override {
    // Some tests stop the server themselves, so it is stopped here only if it still runs.
    if (server_->get_status() == Server::running) server_->stop();
    // Destroys the server while the recorder and serializer it uses still exist.
    server_.reset();
  }

  std::unique_ptr<detail::ServerImpl> server_;
  Subscription subscription_;
  std::uint16_t port_ = 0;
};

TEST_F(RequestHttpTest, RequestsAreNumberedFromZeroConsumingNumbersAsTheBrokerDecides) {
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "1 4", "test/plain").body(), "n=1;6:1x1=4");
  EXPECT_EQ(http_test::http_post(port_, "/none/echo", "1", "test/plain").result_int(), 404u);   // no number
  EXPECT_EQ(http_test::http_post(port_, "/calc/nope", "1", "test/plain").result_int(), 404u);   // no number
  // This refusal uses up number 1 although no call starts, because the component and function were
  // found and only the serializer was missing.
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "1", "text/other").result_int(), 500u);   // takes 1
  EXPECT_EQ(http_test::http_post(port_, "/calc/fail", "1", "test/plain").body(), "error:It failed.|test:fail|1");
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "fail:3", "test/plain").result_int(), 400u);
  server_->stop();
  server_->start();
  // The server was made with port 0, so a restart may give it another port.
  port_ = static_cast<std::uint16_t>(server_->get_port());
  // Numbering begins again at 0 after the restart.
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "0", "test/plain").body(), "n=0");
  std::vector<std::uint64_t> numbers;
  // A start event precedes its answer, so with the posts returned the list is complete.
  for (const auto& s : events_.starts()) numbers.push_back(s.request_id);
  // Request 0 is the first echo and 2 is "fail"; number 1 went to the refused content type. The
  // last 0 is the first request after the restart.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 2, 0}));  // the reading failure (3) never starts
}

// Each request is read under the budget its body size gives under the rule
// the server holds when the request arrives.
TEST_F(RequestHttpTest, InputsAreReadWithinTheBudgetOfTheServersRule) {
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "1 4", "test/plain").body(), "n=1;6:1x1=4");
  // The body "1 4" has three bytes.
  EXPECT_EQ(serializer_->budget_available, InputBudgetRule().budget_for(3));
  // Spells out the default rule: 64 MiB plus 64 bytes for each body byte, here 67108864 + 192 =
  // 67109056.
  EXPECT_EQ(serializer_->budget_available, (std::size_t{64} << 20) + 64 * 3);

  // Two bytes for each body byte, an allowance of 1000 and a cap of 1010. Three body bytes give 2
  // * 3 + 1000 = 1006; the seven bytes of "1 4 5 6" would give 1014 and are held to 1010.
  server_->set_input_budget(InputBudgetRule{2, 1000, 1010});
  EXPECT_EQ(server_->get_input_budget().allowance, 1000u);
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "1 4", "test/plain").body(), "n=1;6:1x1=4");
  EXPECT_EQ(serializer_->budget_available, 1006u);
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "1 4 5 6", "test/plain").result_int(), 200u);
  EXPECT_EQ(serializer_->budget_available, 1010u);  // the cap
}

TEST_F(RequestHttpTest, StopWhileACallRunsAnswersItAndReachesNotRunning) {
  // Not held, because stop() below blocks this thread and nobody would be left to release the
  // call.
  const HostFunctions::Blocker blocker = host->arm_blocker(false);
  // The post returns only with its answer, so it needs a thread of its own while this one stops
  // the server.
  std::thread client([this] {
    EXPECT_EQ(http_test::http_post(port_, "/calc/block", "1", "test/plain").body(),
              "error:Stopped on request.|test:cancelled|1");
  });
  blocker.running.wait();
  server_->stop();
  // The client's own expectation has been checked once this returns, so the test can't end with it
  // pending.
  client.join();
  EXPECT_EQ(server_->get_status(), Server::not_running);
}

// Builds the request as text, so the reply can be examined byte for byte. "Connection: close"
// makes the end of the connection mark the end of the reply, which lets a test count the responses
// in it.
std::string raw_post(const std::string& function, const std::string& body) {
  return "POST /calc/" + function + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: test/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(RequestHttpTest, StopWithCallsQueuedBehindARunningOneAnswersEveryClientOnce) {
  // The running call ends only once the queued ones have been cancelled (and
  // have announced their done events), so none of them can start meanwhile.
  const HostFunctions::Blocker blocker = host->arm_blocker(true);
  constexpr std::size_t waiting = 5;
  // Sized in advance: each client thread writes its own element, so no lock is needed and nothing
  // moves.
  std::vector<std::string> replies(waiting + 1);
  std::vector<std::thread> clients;
  clients.emplace_back([&] { replies[0] = http_test::raw_exchange(port_, raw_post("block", "1")); });
  // The blocking call must hold the host thread before the others are sent, or one of them could
  // run first.
  blocker.running.wait();
  for (std::size_t k = 1; k <= waiting; ++k) {
    // k is captured by value, since the loop changes it while earlier threads may still be using
    // theirs.
    clients.emplace_back([&, k] { replies[k] = http_test::raw_exchange(port_, raw_post("echo", "1 7")); });
  }
  // Every call is queued behind the running one before the stop begins.
  while (queue().queued() < waiting) std::this_thread::yield();

  // stop() blocks this thread until the running call has ended, so the release has to come from
  // another one. The count can reach five only through the queued calls, because the running one
  // is still held.
  std::thread releaser([&] {
    while (events_.done_count() < waiting) std::this_thread::yield();
    blocker.release(true);
  });
  server_->stop();
  EXPECT_EQ(server_->get_status(), Server::not_running);
  releaser.join();
  for (auto& client : clients) client.join();
  std::vector<std::string> bodies;
  for (const std::string& reply : replies) {
    const http_test::ParsedResponses parsed = http_test::parse_responses(reply);
    // Exactly one response and no bytes after it: a call that is cancelled and also completed must
    // not be answered twice.
    EXPECT_EQ(parsed.responses.size(), 1u) << reply;
    EXPECT_EQ(parsed.rest, "") << reply;
    // A failed EXPECT doesn't end the test, so a reply without a response must not reach front().
    bodies.push_back(parsed.responses.empty() ? "" : parsed.responses.front().body());
  }
  EXPECT_EQ(bodies[0], "error:Stopped on request.|test:cancelled|1");
  for (std::size_t k = 1; k <= waiting; ++k) {
    // These calls never ran, so they carry the queue's cancel message with no identifier, unlike
    // the running call above.
    EXPECT_EQ(bodies[k], "error:Call cancelled: the server is stopping.|<none>|0");
  }
  // One done event per request, each with its host error.
  while (events_.done_count() < waiting + 1) std::this_thread::yield();
  // The loop ends as soon as the count is high enough; this comparison also catches an event too
  // many.
  EXPECT_EQ(events_.done_count(), waiting + 1);
}

TEST_F(RequestHttpTest, ManyClientsWhileHostCodeTakesTheGlobalLock) {
  constexpr int clients = 64;
  std::atomic<int> ok_count{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // Odd clients call "heavy" and even ones "echo", 32 of each, so calls that take the global
    // lock themselves mix with calls that don't.
    threads.emplace_back([this, c, &ok_count] {
      const auto r = http_test::http_post(port_, c % 2 ? "/calc/heavy" : "/calc/echo", "1 " + std::to_string(c),
                                     "test/plain");
      if (r.result_int() == 200) ++ok_count;
    });
  }
  // Meanwhile the calling thread keeps the I/O thread and registry busy.
  for (int k = 0; k < 50; ++k) {
    // Removed again in the same pass, so the name is free for the next one.
    ComponentEntry e = server_->add_component("extra", ComponentDefinition());
    e.remove();
  }
  for (auto& t : threads) t.join();
  // The threads have been joined, so the counter is final.
  EXPECT_EQ(ok_count.load(), clients);
}

// A request listener that throws changes no answer; the listeners after it
// still receive the event, and the failure is logged once, naming it.
struct ThrowingListenerCase {
  std::string name;
  bool on_start;
  std::string report;  // the error record's text
};
void PrintTo(const ThrowingListenerCase& c, std::ostream* os) { *os << c.name; }

class ThrowingRequestListenerTest : public RequestHttpTest,
                                    public testing::WithParamInterface<ThrowingListenerCase> {};

TEST_P(ThrowingRequestListenerTest, ChangesNoAnswerAndIsReportedOnce) {
  const ThrowingListenerCase& c = GetParam();
  std::mutex mutex;
  std::vector<LogEventInfo> reports;  // guarded by mutex
  const Subscription log_subscription = server_->listen_for_log_events([&](const LogEventInfo& info) {
    // rfind() with position 0 matches only at the start of the message. Other log records are
    // ignored, so they don't disturb the count.
    if (info.message.rfind("A request listener threw", 0) != 0) return;
    const std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(info);
  });
  const Subscription thrower = server_->listen_for_requests([&c](const RequestEvent& event) {
    // Throws for one kind of event only: when on_start is set the start event matches, otherwise
    // the done event does.
    if ((boost::get<RequestStartInfo>(&event) != nullptr) == c.on_start) throw std::runtime_error("listener broke");
  });
  EventRecorder after;
  // Subscribed after the thrower, while the fixture's own recorder came before it, so listeners on
  // both sides are covered.
  const Subscription later = server_->listen_for_requests(after.listener());

  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "1 4", "test/plain").body(), "n=1;6:1x1=4");
  after.wait_done();
  EXPECT_EQ(after.starts().size(), 1u);
  events_.wait_done();
  const std::lock_guard<std::mutex> lock(mutex);
  // One request throws on one event, so exactly one report is due. The text names request 0, the
  // first one of this test's new server.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, c.report);
  EXPECT_EQ(reports[0].severity, "error");
}

INSTANTIATE_TEST_SUITE_P(
    Events, ThrowingRequestListenerTest,
    testing::Values(
        ThrowingListenerCase{"OnStart", true,
                             "A request listener threw on the request-start event of request 0: listener broke"},
        ThrowingListenerCase{"OnDone", false,
                             "A request listener threw on the request-done event of request 0: listener broke"}),
    [](const auto& info) { return info.param.name; });

// A listener holds a thread that the stop needs (here the command queue's
// completion thread, which must run the cancel of the call queued behind),
// so the blocking calls refuse at once there; the asynchronous ones serve.
TEST_F(RequestHttpTest, BlockingStopFromAListenerIsRefusedAtOnceAndAsyncStopServes) {
  std::mutex mutex;
  std::string refusal;                 // guarded by mutex
  orv::util::thread::event<boost::exception_ptr> stopped;
  const Subscription stopper = server_->listen_for_requests([&](const RequestEvent& event) {
    // Acts on the done event alone. The answer has been given by then, so the client's post still
    // succeeds.
    if (boost::get<RequestDoneInfo>(&event) == nullptr) return;
    try {
      server_->stop();
    } catch (const std::logic_error& e) {
      const std::lock_guard<std::mutex> lock(mutex);
      // Kept for the test thread to compare; the exception goes no further, and the listener
      // carries on to async_stop().
      refusal = e.what();
    }
    server_->async_stop(stopped);
  });
  EXPECT_EQ(http_test::http_post(port_, "/calc/echo", "1 4", "test/plain").body(), "n=1;6:1x1=4");
  // Waits for the stop begun in the listener. The value is an exception pointer, and a null one
  // means that the stop ended without an error.
  EXPECT_FALSE(stopped.wait());
  EXPECT_EQ(server_->get_status(), Server::not_running);
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(refusal, "can not wait for the server from a listener; use async_start or async_stop");
}

// The rows of the failure table as a client sees them: one response, with
// the status and text the framework gives each answer.
struct HttpFailureCase {
  enum class Done { none, without_error, with_error };
  std::string name;
  std::string function = "echo";
  std::string body;
  std::string content_type = "test/plain";
  Mode mode = Mode::normal;
  cmddistributor::CallForm form = cmddistributor::CallForm::host_arrays;
  bool queue_refuses = false;  // the host command queue takes no calls
  unsigned status;
  std::string body_prefix;
  Done done;
  std::string done_error = {};
  std::string refusal_record = {};  // the one warning record of the refusal; empty: not checked
  friend void PrintTo(const HttpFailureCase& c, std::ostream* os) { *os << c.name; }
};

class RequestHttpFailureTest : public RequestHttpTest, public testing::WithParamInterface<HttpFailureCase> {};

TEST_P(RequestHttpFailureTest, AnsweredOnceWithItsStatus) {
  const HttpFailureCase& c = GetParam();
  serializer_->result_mode = c.mode;
  queue().set_call_form(c.form);
  // The refusal records; the service's own records may still come once
  // the test is over, so the listener holds what it writes to.
  struct Refusals {
    std::mutex mutex;
    std::vector<LogEventInfo> records;  // guarded by mutex
  };
  const auto refusals = std::make_shared<Refusals>();
  server_->listen_for_log_events([refusals](const LogEventInfo& info) {
    if (info.message.find(" refused ") == std::string::npos) return;
    const std::lock_guard<std::mutex> lock(refusals->mutex);
    refusals->records.push_back(info);
  });
  if (c.queue_refuses) queue().shutdown();
  const std::string reply = http_test::raw_exchange(
      port_, "POST /calc/" + c.function + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c.content_type +
                 "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" +
                 c.body);
  if (c.queue_refuses) queue().start();

  const http_test::ParsedResponses parsed = http_test::parse_responses(reply);
  ASSERT_EQ(parsed.responses.size(), 1u) << reply;
  EXPECT_EQ(parsed.rest, "") << reply;
  EXPECT_EQ(parsed.responses[0].result_int(), c.status) << reply;
  EXPECT_EQ(parsed.responses[0].body().substr(0, c.body_prefix.size()), c.body_prefix) << reply;
  if (!c.refusal_record.empty()) {
    // Logged before the answer went out.
    const std::lock_guard<std::mutex> lock(refusals->mutex);
    ASSERT_EQ(refusals->records.size(), 1u);
    EXPECT_EQ(refusals->records[0].message, c.refusal_record);
    EXPECT_EQ(refusals->records[0].severity, "warning");
  }

  if (c.done == HttpFailureCase::Done::none) {
    EXPECT_EQ(events_.done_count(), 0u);
  } else {
    const RequestDoneInfo done = events_.wait_done();
    EXPECT_EQ(done.error.has_value(), c.done == HttpFailureCase::Done::with_error);
    EXPECT_EQ(done.error ? done.error->message : "", c.done_error);
  }
}

using Done = HttpFailureCase::Done;
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestHttpFailureTest,
    testing::Values(
        HttpFailureCase{.name = "InvalidMessage", .body = "fail:0", .status = 400,
                        .body_prefix = "invalid_message:", .done = Done::without_error},
        HttpFailureCase{.name = "UnreadableJson", .body = "fail:1", .content_type = "application/json",
                        .status = 400, .body_prefix = "invalid_json:", .done = Done::without_error},
        HttpFailureCase{.name = "UnreadableOther", .body = "fail:1", .status = 400,
                        .body_prefix = "invalid_message:", .done = Done::without_error},
        HttpFailureCase{.name = "NoNargout", .body = "fail:2", .status = 400, .body_prefix = "no_nargout:",
                        .done = Done::without_error},
        HttpFailureCase{.name = "NoRhs", .body = "fail:3", .status = 400, .body_prefix = "no_rhs:",
                        .done = Done::without_error},
        HttpFailureCase{.name = "InvalidRhs", .body = "fail:4", .status = 400, .body_prefix = "invalid_rhs:",
                        .done = Done::without_error},
        HttpFailureCase{.name = "OutOfMemory", .body = "fail:5", .status = 500, .body_prefix = "unknown_error:",
                        .done = Done::without_error},
        HttpFailureCase{.name = "HostError", .function = "fail", .body = "1", .status = 200,
                        .body_prefix = "error:It failed.|test:fail|1", .done = Done::with_error,
                        .done_error = "It failed."},
        HttpFailureCase{.name = "Unsupported", .body = "1 2", .mode = Mode::unsupported, .status = 500,
                        .body_prefix = "return_type_not_supported:", .done = Done::with_error,
                        .done_error = "Unsupported result type."},
        HttpFailureCase{.name = "FutureHoldsAnotherException", .body = "1 2",
                        .form = cmddistributor::CallForm::serialized, .status = 500,
                        .body_prefix = "unknown_error:", .done = Done::without_error},
        HttpFailureCase{.name = "ResultFails", .body = "1 2", .mode = Mode::failing, .status = 500,
                        .body_prefix = "unknown_error:", .done = Done::without_error},
        HttpFailureCase{.name = "WriterFails", .body = "1 2", .mode = Mode::writer_fails, .status = 500,
                        .body_prefix = "serialization_error:", .done = Done::without_error},
        HttpFailureCase{.name = "QueueRefusesAnEmptyBody", .body = "", .queue_refuses = true, .status = 500,
                        .body_prefix = "unknown_error: unknown error\nThe host command queue is not running.\n",
                        .done = Done::none,
                        .refusal_record = "Request 0 refused (calc/echo): unknown_error: The host command queue "
                                          "is not running."},
        HttpFailureCase{.name = "QueueRefusesABody", .body = "1 2", .queue_refuses = true, .status = 500,
                        .body_prefix = "unknown_error: unknown error\nThe host command queue is not running.\n",
                        .done = Done::none,
                        .refusal_record = "Request 0 refused (calc/echo): unknown_error: The host command queue "
                                          "is not running."}),
    [](const auto& info) { return info.param.name; });

TEST_F(RequestExecutionTest, CallThatEndsAfterTheServerIsGoneGivesNoAnswer) {
  auto lifetime = boost::make_shared<detail::ServerLifetime>();
  // The lifetime object is an extra last argument that info() doesn't pass, so the request state
  // is built by hand here.
  auto i = boost::make_shared<FEvalInfo>(io_service_, entry_, ComponentDefinition(), "echo", 0, 0, serializer_,
                                         events_.listener(), stopping_, lifetime);
  // Ended before the request is made, so the server counts as gone for the whole of the call.
  lifetime->end();
  AnswerRecorder answers;
  detail::make_cmd_distributor_request(i, answers.handler());
  // The done event follows the point where an answer would be given, so a count of 0 after it is
  // final. Only the answer is dropped; the event is still announced.
  events_.wait_done();  // the completion has run
  EXPECT_EQ(answers.count(), 0u);
}

}  // namespace
}  // namespace orv::in_veltra
