#include "demo_host/RequestJournal.hpp"

#include "orv/in_veltra/Server.hpp"

#include "hyarray/hyArray.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kyzor::demo {
namespace {

using orv::in_veltra::ErrorInfo;
using orv::in_veltra::LogEventInfo;
using orv::in_veltra::RequestDoneInfo;
using orv::in_veltra::RequestOutcome;
using orv::in_veltra::RequestRecord;
using orv::in_veltra::RequestStartInfo;
using Clock = RequestJournal::Clock;

boost::shared_ptr<hyArray> scalar(double value) {
  return boost::shared_ptr<hyArray>(hyCreateDoubleScalar(value), [](hyArray* a) { hyDestroyArray(a); });
}

// The record of a call of calc/`function` numbered `number` that was
// answered `status` with bodies of `in` and `out` bytes, in `ms`.
RequestRecord call_record(std::uint64_t number, const std::string& function, unsigned status, std::uint64_t in,
                          std::uint64_t out, int ms, RequestOutcome outcome = RequestOutcome::answered) {
  RequestRecord r;
  r.run = 1;
  r.request_id = number;
  r.component = "calc";
  r.function = function;
  r.method = "POST";
  r.target = "/calc/" + function;
  r.content_type = "application/json";
  r.peer_address = "127.0.0.1:40000";
  r.status = status;
  r.body_bytes = in;
  r.answer_bytes = out;
  r.total = std::chrono::milliseconds(ms);
  r.outcome = outcome;
  return r;
}

// `r` answered with an error: its code, the message of its first line and
// its reason.
RequestRecord with_error(RequestRecord r, std::string code, std::string message, std::string reason = "") {
  r.error_code = std::move(code);
  r.error_message = std::move(message);
  r.reason = std::move(reason);
  return r;
}

// Feeds a journal events and records as the server's listeners would,
// and collects what it writes, each line without its leading time.
class RequestJournalTest : public testing::Test {
 protected:
  RequestJournalTest() {
    orv::in_veltra::ComponentDefinition definition;
    definition.functions = {"echo", "slow"};
    entry_ = server_.add_component("calc", definition);
  }

  void start(std::uint64_t number, const std::string& function, std::vector<boost::shared_ptr<hyArray>> inputs = {}) {
    RequestStartInfo start;
    start.request_id = number;
    start.component_entry = entry_;
    start.function_name = function;
    start.nargout = 1;
    start.inputs = std::move(inputs);
    journal_.on_request(start, now_, out_);
  }
  void done(std::uint64_t number, std::vector<boost::shared_ptr<hyArray>> outputs = {},
            boost::optional<ErrorInfo> error = boost::none) {
    RequestDoneInfo done;
    done.request_id = number;
    done.outputs = std::move(outputs);
    done.error = std::move(error);
    journal_.on_request(done, now_, out_);
  }
  void record(const RequestRecord& r) { journal_.on_record(r, now_, out_); }
  void log(const std::string& severity, const std::string& message,
           std::map<std::string, std::string> attributes = {}) {
    LogEventInfo record;
    record.severity = severity;
    record.message = message;
    record.attributes = std::move(attributes);
    journal_.on_log(record, now_, out_);
  }

  // The lines written since the last call, without their times.
  std::vector<std::string> lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_);
    static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, time)) << line;
      lines.push_back(std::regex_replace(line, time, ""));
    }
    out_.clear();
    return lines;
  }

  orv::in_veltra::Server server_{0};
  orv::in_veltra::ComponentEntry entry_;
  RequestJournal journal_;
  std::string out_;
  Clock::time_point now_ = Clock::now();
};

using Lines = std::vector<std::string>;

TEST_F(RequestJournalTest, OneLinePerRecordWithItsOwnSizes) {
  start(0, "echo", {scalar(1)});
  done(0, {scalar(1)});
  EXPECT_EQ(lines(), Lines{}) << "the line comes with the record";
  record(call_record(0, "echo", 200, 23, 57, 3));
  EXPECT_EQ(lines(), Lines{"#0 calc/echo 200 3 ms, 23 B in, 57 B out"});

  // Concurrent calls of one function: each record carries its own sizes,
  // whatever order the events came in.
  start(4, "echo");
  start(5, "echo");
  done(5, {}, ErrorInfo{"It failed.", "calc:failed", {}});
  done(4);
  RequestRecord failed = call_record(5, "echo", 200, 2, 20, 2, RequestOutcome::failed);
  failed.host_error_identifier = "calc:failed";
  failed.host_error_message = "It failed.";
  record(failed);
  record(call_record(4, "echo", 200, 1, 10, 2));
  EXPECT_EQ(lines(), (Lines{"#5 calc/echo 200 2 ms, 2 B in, 20 B out, host error calc:failed \"It failed.\"",
                            "#4 calc/echo 200 2 ms, 1 B in, 10 B out"}));
}

TEST_F(RequestJournalTest, RefusalsShowTheirReasonOnTheirRequestsLine) {
  // Refused by the request after its body was read.
  record(with_error(call_record(3, "echo", 400, 9, 80, 0, RequestOutcome::refused), "invalid_rhs",
                    "an input of the request cannot be converted", "Expected a number\nat rhs[0]\n"));
  // Refused by the broker: for its content type, numbered; for its
  // function, not numbered.
  record(with_error(call_record(4, "echo", 500, 9, 90, 0, RequestOutcome::refused), "unknown_error",
                    "unknown error", "The request has no Content-Type.\n"));
  RequestRecord no_function = with_error(call_record(0, "nope", 404, 9, 70, 0, RequestOutcome::refused),
                                         "work_type_error", "the component does not offer this function");
  no_function.request_id.reset();
  record(no_function);
  // Refused by the HTTP service.
  RequestRecord method = with_error(call_record(0, "echo", 405, 0, 60, 0, RequestOutcome::refused),
                                    "method_not_allowed", "call paths take POST");
  method.request_id.reset();
  method.method = "GET";
  record(method);
  // The warning records of the refusals are on these lines already.
  log("warning", "Request 3 refused (calc/echo): invalid_rhs: ...", {{"request_id", "3"}, {"code", "invalid_rhs"}});
  EXPECT_EQ(lines(), (Lines{"#3 calc/echo 400 0 ms, 9 B in, 80 B out, refused invalid_rhs: an input of the request "
                            "cannot be converted | Expected a number | at rhs[0]",
                            "#4 calc/echo 500 0 ms, 9 B in, 90 B out, refused unknown_error: unknown error | The "
                            "request has no Content-Type.",
                            "#- calc/nope 404 0 ms, 9 B in, 70 B out, refused work_type_error: the component does not "
                            "offer this function",
                            "#- GET /calc/echo 405 0 ms, 0 B in, 60 B out, refused method_not_allowed: call paths take "
                            "POST"}));
}

TEST_F(RequestJournalTest, CallsWhoseClientWentAwayOrThatAStopEnded) {
  start(7, "slow");
  done(7, {}, ErrorInfo{"slow was cancelled.", "calc:cancelled", {}});
  RequestRecord running = call_record(7, "slow", 0, 23, 0, 1003, RequestOutcome::cancelled_for_client);
  running.running = std::chrono::milliseconds(1000);
  running.host_error_identifier = "calc:cancelled";
  record(running);
  // Taken out of the queue before it ran.
  done(8, {}, ErrorInfo{"Call cancelled: the client went away.", "", {}});
  record(call_record(8, "echo", 0, 23, 0, 5, RequestOutcome::cancelled_for_client));
  // Its call had run to its end when the client went.
  record(call_record(9, "echo", 0, 23, 0, 5, RequestOutcome::answered));
  // Ended by a stop: taken out of the queue, or answered 503 by the service.
  RequestRecord queued = call_record(10, "echo", 200, 23, 90, 40, RequestOutcome::stopped);
  queued.host_error_identifier = "";
  queued.host_error_message = "Call cancelled: the server is stopping.";
  record(queued);
  record(with_error(call_record(11, "slow", 503, 23, 80, 9000, RequestOutcome::stopped), "service_stopping",
                    "the service stopped before the request was answered"));
  EXPECT_EQ(lines(),
            (Lines{"#7 calc/slow cancelled 1003 ms, 23 B in, cancelled while it ran: the client went away",
                   "#8 calc/echo cancelled 5 ms, 23 B in, cancelled before it ran: the client went away",
                   "#9 calc/echo unanswered 5 ms, 23 B in, not sent: the client went away after the call ran",
                   "#10 calc/echo 200 40 ms, 23 B in, 90 B out, stopped: host error \"Call cancelled: the server is "
                   "stopping.\"",
                   "#11 calc/slow 503 9000 ms, 23 B in, 80 B out, stopped service_stopping: the service stopped "
                   "before the request was answered"}));
}

TEST_F(RequestJournalTest, ANewRunIsMarkedWhereItsNumbersBeginAgain) {
  record(call_record(0, "echo", 200, 1, 1, 0));
  record(call_record(1, "echo", 200, 1, 1, 0));
  RequestRecord again = call_record(0, "echo", 200, 2, 2, 0);
  again.run = 2;
  record(again);
  EXPECT_EQ(lines(), (Lines{"#0 calc/echo 200 0 ms, 1 B in, 1 B out", "#1 calc/echo 200 0 ms, 1 B in, 1 B out",
                            "run 2: request numbers begin again at 0", "#0 calc/echo 200 0 ms, 2 B in, 2 B out"}));
  const std::string recent = journal_.recent(10);
  EXPECT_NE(recent.find("B out\n-- run 2: request numbers begin again at 0\n"), std::string::npos) << recent;
  // "show" takes the newest run's request of that number, and names its run.
  const std::string shown = journal_.show(0);
  EXPECT_NE(shown.find("2 B in"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  run 2, POST /calc/echo from 127.0.0.1:40000, application/json\n"), std::string::npos)
      << shown;
}

TEST_F(RequestJournalTest, OtherRecordsKeepTheirOwnLine) {
  log("error", "first\nsecond\n");
  EXPECT_EQ(lines(), Lines{"[error] first | second"});
  log("error", "Startup error: port in use", {{"code", "startup_error"}});
  EXPECT_EQ(lines(), Lines{}) << "reported by whoever started the server";
  log("warning", "Listener gone", {});
  EXPECT_EQ(lines(), Lines{"[warning] Listener gone"});
  // A note on a request is on its line.
  log("warning", "Request 2 (calc/echo): Unrecognized mode \"tiny\" ignored", {{"request_id", "2"}});
  RequestRecord noted = call_record(2, "echo", 200, 1, 1, 0);
  noted.notes = "Unrecognized mode \"tiny\" ignored";
  record(noted);
  EXPECT_EQ(lines(), Lines{"#2 calc/echo 200 0 ms, 1 B in, 1 B out, note: Unrecognized mode \"tiny\" ignored"});
  // The HTTP service's own record of an exchange: the request line says more.
  log("information", "POST /calc/echo 200 request 1 B, response 1 B, 0 ms");
  EXPECT_EQ(lines(), Lines{});
  journal_.set_detail(Detail::verbose);
  log("information", "POST /calc/echo 200 request 1 B, response 1 B, 0 ms");
  EXPECT_EQ(lines(), Lines{"[information] POST /calc/echo 200 request 1 B, response 1 B, 0 ms"});
}

TEST_F(RequestJournalTest, VerboseAddsTheStartAndTheValues) {
  journal_.set_detail(Detail::verbose);
  start(1, "echo", {scalar(2), scalar(3)});
  EXPECT_EQ(lines(), Lines{"#1 calc/echo start: nargout 1, inputs: double 1x1 2; double 1x1 3"});
  done(1, {scalar(2)});
  record(call_record(1, "echo", 200, 1, 1, 0));
  EXPECT_EQ(lines(), (Lines{"#1 calc/echo 200 0 ms, 1 B in, 1 B out", "#1 calc/echo outputs: double 1x1 2"}));
  start(2, "slow");
  done(2, {}, ErrorInfo{"Demo failure.", "demo:failure", {{"f.m", "inner", 9}, {"f.m", "outer", 2}}});
  RequestRecord failed = call_record(2, "slow", 200, 1, 1, 0, RequestOutcome::failed);
  failed.host_error_identifier = "demo:failure";
  failed.host_error_message = "Demo failure.";
  record(failed);
  EXPECT_EQ(lines(), (Lines{"#2 calc/slow start: nargout 1, inputs: none",
                            "#2 calc/slow 200 0 ms, 1 B in, 1 B out, host error demo:failure \"Demo failure.\"",
                            "#2 calc/slow error \"Demo failure.\" (demo:failure) at inner (f.m:9) at outer (f.m:2)"}));

  journal_.set_detail(Detail::quiet);
  start(3, "echo");
  done(3);
  record(call_record(3, "echo", 200, 1, 1, 0));
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(journal_.requests_written(), 3u);
}

TEST_F(RequestJournalTest, HistoryShowsARequestsValuesAndTheLastLines) {
  start(5, "echo", {scalar(42)});
  done(5, {scalar(42)});
  record(call_record(5, "echo", 200, 1, 1, 0));
  lines();
  const std::string shown = journal_.show(5);
  EXPECT_NE(shown.find("#5 calc/echo 200"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  input 1: double 1x1 42\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  output 1: double 1x1 42\n"), std::string::npos) << shown;
  EXPECT_EQ(journal_.show(6), "no request 6 among the last 200\n");
  start(6, "slow");
  EXPECT_EQ(journal_.show(6), "request 6 calc/slow: not over yet\n");
  const std::string recent = journal_.recent(10);
  EXPECT_NE(recent.find("#5 calc/echo 200 0 ms"), std::string::npos) << recent;
}

}  // namespace
}  // namespace kyzor::demo
