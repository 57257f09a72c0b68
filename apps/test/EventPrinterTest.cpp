#include "demo_host/EventPrinter.hpp"

#include "hyarray/hyArray.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <sstream>
#include <string>

namespace kyzor::demo {
namespace {

using orv::in_veltra::RequestDoneInfo;
using orv::in_veltra::RequestStartInfo;

boost::shared_ptr<hyArray> array(hyArray* a) {
  return boost::shared_ptr<hyArray>(a, [](hyArray* p) { hyDestroyArray(p); });
}

class EventPrinterTest : public testing::Test {
 protected:
  // The lines printed so far.
  std::string printed() const { return out_.str(); }

  std::ostringstream out_;
  EventPrinter printer_{out_};
};

TEST_F(EventPrinterTest, StartAndDoneOfACallNameInputsAndOutputs) {
  RequestStartInfo start;
  start.request_id = 3;
  start.function_name = "echo";
  start.nargout = 1;
  start.inputs.push_back(array(hyCreateDoubleMatrix(3, 1, hyREAL)));
  printer_.print_request(start);
  RequestDoneInfo done;
  done.request_id = 3;
  done.outputs.push_back(array(hyCreateString("hi")));
  printer_.print_request(done);
  EXPECT_EQ(printed(),
            "request 3 start: ?/echo nargout=1 inputs: double 3x1\n"
            "request 3 done: outputs: char 1x2\n");
}

TEST_F(EventPrinterTest, CallWithoutOutputsAndRequestRefusedBeforeItsCall) {
  RequestStartInfo start;
  start.request_id = 4;
  start.function_name = "nothing";
  printer_.print_request(start);
  RequestDoneInfo done;
  done.request_id = 4;
  printer_.print_request(done);
  // No start event came for 5: its body could not be read.
  done.request_id = 5;
  printer_.print_request(done);
  EXPECT_EQ(printed(),
            "request 4 start: ?/nothing nargout=0 inputs: none\n"
            "request 4 done: outputs: none\n"
            "request 5 done: refused: the request could not be read, no call was made\n");
}

TEST_F(EventPrinterTest, RequestsCancelledBecauseTheClientWentAway) {
  RequestStartInfo start;
  start.request_id = 6;
  start.function_name = "slow";
  start.nargout = 1;
  printer_.print_request(start);
  RequestDoneInfo done;
  done.request_id = 6;
  done.cancelled_by_client = true;
  done.error = orv::in_veltra::ErrorInfo{"slow was cancelled.", "demo:slow:cancelled", {}};
  printer_.print_request(done);
  // 7 was taken out of the host queue before it started.
  done.request_id = 7;
  done.error = orv::in_veltra::ErrorInfo{"Call cancelled: the client went away.", "", {}};
  printer_.print_request(done);
  EXPECT_EQ(printed(),
            "request 6 start: ?/slow nargout=1 inputs: none\n"
            "request 6 done: cancelled while it ran: the client went away, its answer is dropped\n"
            "request 7 done: cancelled before it ran: the client went away\n");
}

TEST_F(EventPrinterTest, HostErrorWithItsStack) {
  RequestDoneInfo done;
  done.request_id = 1;
  done.error = orv::in_veltra::ErrorInfo{"Demo failure.", "demo:failure", {{"f.m", "inner", 9}, {"f.m", "outer", 2}}};
  printer_.print_request(done);
  EXPECT_EQ(printed(), "request 1 done: error \"Demo failure.\" (demo:failure) at inner (f.m:9) at outer (f.m:2)\n");
}

TEST_F(EventPrinterTest, LogEventOfSeveralLinesIsPrintedAsOne) {
  orv::in_veltra::LogEventInfo event;
  event.line_id = 7;
  event.severity = "error";
  event.message = "Startup error: first\nsecond\n";
  printer_.print_log(event);
  EXPECT_EQ(printed(), "log 7 not-a-date-time [error] Startup error: first | second\n");
}

}  // namespace
}  // namespace kyzor::demo
