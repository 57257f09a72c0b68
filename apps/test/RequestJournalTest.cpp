#include "demo_host/RequestJournal.hpp"

#include "orv/in_veltra/Server.hpp"

#include "hyarray/hyArray.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kyzor::demo {
namespace {

using orv::in_veltra::ErrorInfo;
using orv::in_veltra::LogEventInfo;
using orv::in_veltra::RequestDoneInfo;
using orv::in_veltra::RequestStartInfo;
using Clock = RequestJournal::Clock;

// The deleter is hyDestroyArray, so the array lives as long as any event or journal entry shares
// it.
boost::shared_ptr<hyArray> scalar(double value) {
  return boost::shared_ptr<hyArray>(hyCreateDoubleScalar(value), [](hyArray* a) { hyDestroyArray(a); });
}

// The caller is still running while the helper thread lives, so the id returned differs from the
// caller's.
std::thread::id other_thread_id() {
  std::thread::id id;
  std::thread([&] { id = std::this_thread::get_id(); }).join();
  return id;
}

// Feeds a journal events as the server's threads would emit them, and
// collects what it writes, each line without its leading time.
class RequestJournalTest : public testing::Test {
 protected:
  // Start events need a component entry, and adding a component to the server is how the test gets
  // one. Generation 1 is announced first because start() and done() pass that same number.
  RequestJournalTest() {
    orv::in_veltra::ComponentDefinition definition;
    definition.functions = {"echo", "slow"};
    entry_ = server_.add_component("calc", definition);
    journal_.on_new_generation(1, now_, out_);  // the server's first run
  }

  void start(std::uint64_t number, const std::string& function, std::vector<boost::shared_ptr<hyArray>> inputs = {}) {
    RequestStartInfo start;
    start.request_id = number;
    start.component_entry = entry_;
    start.function_name = function;
    start.nargout = 1;
    start.inputs = std::move(inputs);
    journal_.on_request(start, 1, now_, out_);
  }
  // By default the call succeeded. An error makes it a host error, and cancelled marks a client
  // that went away, with or without an error beside it.
  void done(std::uint64_t number, std::vector<boost::shared_ptr<hyArray>> outputs = {},
            boost::optional<ErrorInfo> error = boost::none, bool cancelled = false) {
    RequestDoneInfo done;
    done.request_id = number;
    done.outputs = std::move(outputs);
    done.error = std::move(error);
    done.cancelled_by_client = cancelled;
    journal_.on_request(done, 1, now_, out_);
  }
  // The HTTP service's record of one exchange, on its thread.
  void exchange(const std::string& message) { log("information", message, {}, service_thread_); }
  // thread is the thread the record is said to come from. It lets the journal tell a refusal on
  // the service's thread from one whose done event will still follow.
  void log(const std::string& severity, const std::string& message, std::map<std::string, std::string> attributes,
           std::thread::id thread) {
    LogEventInfo record;
    record.severity = severity;
    record.message = message;
    record.attributes = std::move(attributes);
    journal_.on_log(record, thread, now_, out_);
  }
  // Moves the clock forward by hand, so tests of waiting need no sleep.
  void tick(std::chrono::milliseconds later) {
    now_ += later;
    journal_.on_tick(now_, out_);
  }

  // The lines written since the last call, without their times.
  std::vector<std::string> lines() {
    // Checks that each line starts with a time in milliseconds and cuts it off, since the tests
    // cannot know its value.
    std::vector<std::string> lines;
    std::istringstream in(out_);
    static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, time)) << line;
      lines.push_back(std::regex_replace(line, time, ""));
    }
    // Emptied so that the next call returns only newer lines; a test may also call lines() just to
    // discard what was written.
    out_.clear();
    return lines;
  }

  // Serves only to create entry_; no test starts it.
  orv::in_veltra::Server server_{0};
  orv::in_veltra::ComponentEntry entry_;
  RequestJournal journal_;
  std::string out_;
  Clock::time_point now_ = Clock::now();
  // The test's own thread plays the HTTP service's thread, and completion_thread_ is an id that
  // differs from it.
  const std::thread::id service_thread_ = std::this_thread::get_id();
  const std::thread::id completion_thread_ = other_thread_id();
};

using Lines = std::vector<std::string>;

TEST_F(RequestJournalTest, OneLineWhenAnsweredWhicheverOfDoneAndExchangeComesFirst) {
  start(0, "echo", {scalar(1)});
  done(0, {scalar(1)});
  EXPECT_EQ(lines(), Lines{}) << "the status comes with the exchange";
  exchange("POST /calc/echo 200 request 23 B, response 57 B, 3 ms");
  EXPECT_EQ(lines(), Lines{"#0 calc/echo 200 3 ms, 23 B in, 57 B out"});

  // The answer may be written before the done event is sent.
  start(1, "echo");
  exchange("POST /calc/echo?x=1 200 request 23 B, response 57 B, 1 ms; from 127.0.0.1:41000 for \"203.0.113.9\"");
  EXPECT_EQ(lines(), Lines{});
  done(1);
  EXPECT_EQ(lines(), Lines{"#1 calc/echo 200 1 ms, 23 B in, 57 B out"});
}

// An exchange names no request number, so calls of the same path are matched in order: the record
// with 1 B goes to #4, the next to #5. #6 has another path and stays open.
TEST_F(RequestJournalTest, ConcurrentCallsOfOnePathKeepTheirOwnNumbersAndStatuses) {
  start(4, "echo");
  done(4);
  start(5, "echo");
  // A host error still answers with status 200; the line learns of it from the done event.
  done(5, {}, ErrorInfo{"It failed.", "calc:failed", {}});
  start(6, "slow");
  exchange("POST /calc/echo 200 request 1 B, response 10 B, 2 ms");
  exchange("POST /calc/echo 200 request 2 B, response 20 B, 2 ms");
  EXPECT_EQ(lines(), (Lines{"#4 calc/echo 200 2 ms, 1 B in, 10 B out",
                            "#5 calc/echo 200 2 ms, 2 B in, 20 B out, host error calc:failed \"It failed.\""}));
  exchange("POST /calc/slow 200 request 3 B, response 30 B, 900 ms");
  done(6);
  EXPECT_EQ(lines(), Lines{"#6 calc/slow 200 900 ms, 3 B in, 30 B out"});
}

TEST_F(RequestJournalTest, RefusalsShowTheirReasonOnTheirRequestsLine) {
  // Refused by the request after its body was read: the done event follows.
  log("warning", "Request 3 refused (calc/echo): invalid_rhs: an input of the request cannot be converted\nat rhs[0]",
      {{"request_id", "3"}, {"component", "calc"}, {"function", "echo"}, {"code", "invalid_rhs"}}, completion_thread_);
  // The refusal came from another thread than the service's, so the exchange alone does not finish
  // the line.
  exchange("POST /calc/echo 400 request 9 B, response 80 B, 0 ms");
  EXPECT_EQ(lines(), Lines{});
  done(3);
  // A line break in the reason becomes " | ", which keeps one line for each request.
  EXPECT_EQ(lines(), Lines{"#3 calc/echo 400 0 ms, 9 B in, 80 B out, refused invalid_rhs: an input of the request "
                           "cannot be converted | at rhs[0]"});

  // Refused by the broker on the service's thread: no done event comes.
  log("warning", "Request 4 refused (calc/echo): unknown_error: unknown error\nThe request has no Content-Type.",
      {{"request_id", "4"}, {"component", "calc"}, {"function", "echo"}, {"code", "unknown_error"}}, service_thread_);
  // Here the refusal and the exchange share the service's thread, so the line is written at once,
  // without a done event.
  exchange("POST /calc/echo 500 request 9 B, response 90 B, 0 ms");
  EXPECT_EQ(lines(), Lines{"#4 calc/echo 500 0 ms, 9 B in, 90 B out, refused unknown_error: unknown error | The "
                           "request has no Content-Type."});

  // Refused before it got a number, by the broker or the HTTP service.
  log("warning", "Request refused (calc/nope): work_type_error: the component does not offer this function",
      {{"component", "calc"}, {"function", "nope"}, {"code", "work_type_error"}}, service_thread_);
  // Without a request_id the refusal goes with the next exchange of its thread, and "-" stands in
  // place of the number.
  exchange("POST /calc/nope 404 request 9 B, response 70 B, 0 ms");
  log("warning", "Request refused (GET \"/calc/echo\"): method_not_allowed: call paths take POST",
      {{"method", "GET"}, {"target", "/calc/echo"}, {"code", "method_not_allowed"}}, service_thread_);
  exchange("GET /calc/echo 405 request 0 B, response 60 B, 0 ms");
  // A refusal that gives a method and target is shown with its method, one that gives a component
  // and function without it.
  EXPECT_EQ(lines(),
            (Lines{"#- calc/nope 404 0 ms, 9 B in, 70 B out, refused work_type_error: the component does not offer "
                   "this function",
                   "#- GET /calc/echo 405 0 ms, 0 B in, 60 B out, refused method_not_allowed: call paths take POST"}));
}

TEST_F(RequestJournalTest, CallsWhoseClientWentAway) {
  start(7, "slow");
  exchange("POST /calc/slow cancelled: the client went away; request 23 B, 1003 ms");
  // The cancelled flag wins over the error: the line says that the client went away and shows no
  // host error.
  done(7, {}, ErrorInfo{"slow was cancelled.", "calc:cancelled", {}}, true);
  // Taken out of the queue before it ran: no start, no path of its own.
  exchange("POST /calc/echo cancelled: the client went away; request 23 B, 5 ms");
  // Request 8 never started, so its path comes from the exchange that was waiting without a call.
  // The missing start is also what makes it "before it ran".
  done(8, {}, ErrorInfo{"Call cancelled: the client went away.", "", {}}, true);
  EXPECT_EQ(lines(),
            (Lines{"#7 calc/slow cancelled 1003 ms, 23 B in, cancelled while it ran: the client went away",
                   "#8 calc/echo cancelled 5 ms, 23 B in, cancelled before it ran: the client went away"}));
}

TEST_F(RequestJournalTest, WhatWaitsTooLongIsWrittenWithWhatItHas) {
  start(9, "echo");
  done(9);
  exchange("POST /other/path 503 request 0 B, response 40 B, 0 ms");
  // Ten milliseconds are within the journal's patience, so both halves are still held back and
  // waiting() is true.
  tick(std::chrono::milliseconds(10));
  EXPECT_EQ(lines(), Lines{});
  EXPECT_TRUE(journal_.waiting());
  // Both are now older than kPatience and are written unmatched: a finished call without an
  // exchange, and an exchange without a call.
  tick(RequestJournal::kPatience);
  EXPECT_EQ(lines(), (Lines{"#9 calc/echo (no answer seen)", "#- other/path 503 0 ms, 0 B in, 40 B out"}));
  EXPECT_FALSE(journal_.waiting());
}

TEST_F(RequestJournalTest, OtherRecordsKeepTheirOwnLineAndNotesJoinTheirRequest) {
  // Inner line breaks become " | ", while the one at the end adds nothing.
  log("error", "first\nsecond\n", {}, service_thread_);
  EXPECT_EQ(lines(), Lines{"[error] first | second"});
  log("error", "Startup error: port in use", {}, service_thread_);
  EXPECT_EQ(lines(), Lines{}) << "reported by whoever started the server";
  start(2, "echo");
  // The part up to "(calc/echo): " repeats what the line already shows, so only the rest follows
  // as a note.
  log("warning", "Request 2 (calc/echo): Unrecognized mode \"tiny\" ignored",
      {{"request_id", "2"}, {"component", "calc"}, {"function", "echo"}}, service_thread_);
  done(2);
  exchange("POST /calc/echo 200 request 1 B, response 1 B, 0 ms");
  EXPECT_EQ(lines(), Lines{"#2 calc/echo 200 0 ms, 1 B in, 1 B out, note: Unrecognized mode \"tiny\" ignored"});
}

TEST_F(RequestJournalTest, VerboseAddsTheStartAndTheValues) {
  journal_.set_detail(Detail::verbose);
  start(1, "echo", {scalar(2), scalar(3)});
  // The start line is written at once, before the call is answered.
  EXPECT_EQ(lines(), Lines{"#1 calc/echo start: nargout 1, inputs: double 1x1 2; double 1x1 3"});
  done(1, {scalar(2)});
  exchange("POST /calc/echo 200 request 1 B, response 1 B, 0 ms");
  // Outputs get a line of their own after the answer, and a host error gets one with its stack,
  // innermost frame first.
  EXPECT_EQ(lines(), (Lines{"#1 calc/echo 200 0 ms, 1 B in, 1 B out", "#1 calc/echo outputs: double 1x1 2"}));
  start(2, "slow");
  done(2, {}, ErrorInfo{"Demo failure.", "demo:failure", {{"f.m", "inner", 9}, {"f.m", "outer", 2}}});
  exchange("POST /calc/slow 200 request 1 B, response 1 B, 0 ms");
  EXPECT_EQ(lines(), (Lines{"#2 calc/slow start: nargout 1, inputs: none",
                            "#2 calc/slow 200 0 ms, 1 B in, 1 B out, host error demo:failure \"Demo failure.\"",
                            "#2 calc/slow error \"Demo failure.\" (demo:failure) at inner (f.m:9) at outer (f.m:2)"}));

  journal_.set_detail(Detail::quiet);
  start(3, "echo");
  done(3);
  exchange("POST /calc/echo 200 request 1 B, response 1 B, 0 ms");
  EXPECT_EQ(lines(), Lines{});
  // Requests 1, 2 and 3 count, although the last one printed nothing in quiet mode.
  EXPECT_EQ(journal_.requests_written(), 3u);
}

// Values are kept for show() even though the detail was not set to verbose and the printed line
// leaves them out.
TEST_F(RequestJournalTest, HistoryShowsARequestsValuesAndTheLastLines) {
  start(5, "echo", {scalar(42)});
  done(5, {scalar(42)});
  exchange("POST /calc/echo 200 request 1 B, response 1 B, 0 ms");
  // Discards the printed line; what follows comes from the journal's history.
  lines();
  const std::string shown = journal_.show(5);
  EXPECT_NE(shown.find("#5 calc/echo 200"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  input 1: double 1x1 42\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  output 1: double 1x1 42\n"), std::string::npos) << shown;
  EXPECT_EQ(journal_.show(6), "no request 6 among the last 200\n");
  const std::string recent = journal_.recent(10);
  EXPECT_NE(recent.find("#5 calc/echo 200 0 ms"), std::string::npos) << recent;
}

}  // namespace
}  // namespace kyzor::demo
