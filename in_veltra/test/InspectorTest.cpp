// The inspector: the history's bounds and counters, the JSON of its routes,
// the event streams' dropping, a replay's shared body, and over HTTP its
// routes (and what under /_/ is a call), what they refuse, replays past the
// server's bounds, and when it is on.
#include "inspector/Inspector.hpp"

#include "inspector/EventStreams.hpp"
#include "inspector/InspectorJson.hpp"
#include "inspector/RequestHistory.hpp"
#include "orv/in_veltra/Server.hpp"
#include "orv/master/request_broker/BufferedResponse.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "hyarray/hyArray.hpp"
#include "json/serialize.hpp"
#include "kyzor/http_test/Connection.hpp"
#include "matrix/from_veltra.hpp"
#include "orv.in_veltra.VELTRAParams.pb.h"
#include "veltra/host/HostRuntime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::in_veltra {
namespace {

namespace http = boost::beast::http;
namespace http_test = kyzor::http_test;
namespace request_broker = orv::master::request_broker;
using detail::KeptRequest;
using detail::RequestHistory;
using detail::RequestTrace;

// Builds a finished answer holding `text`: the text goes through an ostream into the streambuf,
// whose ownership then moves to the new response. The intrusive_ptr returned takes over the raw
// pointer, so the answer lives as long as some trace or record refers to it.
boost::intrusive_ptr<request_broker::Response> response(const std::string& text) {
  boost::asio::io_service io;  // only referred to, never run
  auto body = std::make_unique<boost::asio::streambuf>();
  std::ostream(body.get()) << text;
  return new request_broker::BufferedResponse(io, boost::none, std::move(body));
}

// The record of request `number` of "c/f", answered 200, with a body of
// `body_bytes` (copied when the history keeps such a body) and an answer
// of `answer_bytes`.
RequestTrace trace(const RequestHistory& history, std::uint64_t number, std::size_t body_bytes,
                   std::size_t answer_bytes = 0, RequestOutcome outcome = RequestOutcome::answered) {
  // The history is asked before anything is copied, as the bounds in force decide whether `body`
  // is filled. With a bound below `body_bytes` the record still states the size, but the body
  // stays empty. Set the limits before calling this, or the trace reflects the old ones.
  RequestTrace t;
  t.record.request_id = number;
  t.record.component = "c";
  t.record.function = "f";
  t.record.content_type = "application/json";
  t.record.body_bytes = body_bytes;
  t.record.status = 200;
  t.record.outcome = outcome;
  t.tap_accepted = true;
  t.content_wanted = history.keeps();
  t.body_wanted = history.keeps_body(body_bytes);
  if (t.body_wanted) t.body = detail::CapturedBytes::copy_of(std::string(body_bytes, 'b'));
  // With 0 answer bytes `answer` stays null instead of pointing to an empty response, so code that
  // adds up sizes has to test it first.
  if (answer_bytes > 0) t.answer = response(std::string(answer_bytes, 'a'));
  return t;
}

// The request numbers in the order in which records() yields them, which the tests expect to be
// oldest first. Each kept record must have a number, since the optional is dereferenced unchecked;
// that holds because a request without one is counted but not kept.
std::vector<std::uint64_t> kept_numbers(const RequestHistory& history) {
  std::vector<std::uint64_t> numbers;
  for (const KeptRequest& k : history.records()) numbers.push_back(*k.trace.record.request_id);
  return numbers;
}

// One request through the history: accepted, then its record.
void run(RequestHistory& history, std::uint64_t number, std::size_t body_bytes, std::size_t answer_bytes) {
  // accepted() raises in_flight and recorded() brings it down again, so the pair leaves that
  // counter as it found it.
  history.accepted();
  history.recorded(trace(history, number, body_bytes, answer_bytes), true);
}

// One parameter set for the bounds test: the limits, the requests to send through and what should
// be left afterwards. A request's number is its index in `requests`, so the expected lists can be
// read off directly.
struct BoundsCase {
  std::string name;
  std::size_t count_limit;
  std::size_t byte_limit;
  std::vector<std::pair<std::size_t, std::size_t>> requests;  // body and answer bytes, numbered from 0
  std::vector<std::uint64_t> kept;
  std::vector<std::uint64_t> bodies_kept;  // of the kept ones, those whose body is there
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// failing case would be printed as raw bytes. It has to stay in the namespace of BoundsCase for
// that.
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class HistoryBoundsTest : public testing::TestWithParam<BoundsCase> {};

// Sends the requests through one by one, then adds up the bytes of what was kept independently and
// compares the sum with the history's own counter. A counter that drifts when records are dropped
// shows up here even when the right records remain.
TEST_P(HistoryBoundsTest, KeepsTheNewestWithinBothBounds) {
  const BoundsCase& c = GetParam();
  RequestHistory history;
  history.set_limits(c.count_limit, c.byte_limit);
  for (std::size_t i = 0; i < c.requests.size(); ++i) run(history, i, c.requests[i].first, c.requests[i].second);
  EXPECT_EQ(kept_numbers(history), c.kept);
  std::vector<std::uint64_t> bodies;
  std::size_t bytes = 0;
  for (const KeptRequest& k : history.records()) {
    EXPECT_EQ(k.trace.record.outcome, RequestOutcome::answered);
    if (k.trace.body) bodies.push_back(*k.trace.record.request_id);
    // What a record costs against the byte bound: a fixed share, the body if it was kept and the
    // answer if there is one. With a body of 100 and an answer of 500 that is record_bytes + 600.
    bytes += RequestHistory::record_bytes + k.trace.body.size + (k.trace.answer ? k.trace.answer->body_size() : 0);
  }
  EXPECT_EQ(bodies, c.bodies_kept);
  EXPECT_EQ(history.counters().history_bytes, bytes);
  EXPECT_LE(bytes, std::max<std::size_t>(c.byte_limit, 0));
  // Dropping a record does not take its request out of the outcome counters: with a count limit of
  // 3 and five requests, three are kept and five are counted as answered.
  EXPECT_EQ(history.counters().answered, c.requests.size());
}

// Lets the byte limits below be written as whole records, so that they stay exact when the fixed
// share of a record changes.
constexpr std::size_t kRecord = RequestHistory::record_bytes;

// `from`, from + 1, ..., `to` - 1.
std::vector<std::uint64_t> numbers(std::uint64_t from, std::uint64_t to) {
  // Empty when `from` is not below `to`. numbers(25, 45) gives the 20 numbers 25 to 44.
  std::vector<std::uint64_t> n;
  for (std::uint64_t i = from; i < to; ++i) n.push_back(i);
  return n;
}

// The byte bound is inclusive: three records of kRecord + 1000 fill BytesDropTheOldest exactly,
// and the fourth pushes out number 0. In BodyOverTheByteBoundIsNotKept the 5000 bytes could not
// fit even alone, so request 1 loses its body and keeps its record; both records fit while 2 *
// kRecord + 10 is at most kRecord + 1000, so kRecord must not exceed 990. SlotsGrowThenTurnOver
// sends 45 through 20 places, which leaves 25 to 44. The names become part of the test names, so
// they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryBoundsTest,
    testing::Values(
        BoundsCase{.name = "CountDropsTheOldest", .count_limit = 3, .byte_limit = 1 << 20,
                   .requests = {{10, 10}, {10, 10}, {10, 10}, {10, 10}, {10, 10}}, .kept = {2, 3, 4},
                   .bodies_kept = {2, 3, 4}},
        BoundsCase{.name = "BytesDropTheOldest", .count_limit = 100, .byte_limit = 3 * (kRecord + 1000),
                   .requests = {{1000, 0}, {1000, 0}, {1000, 0}, {1000, 0}}, .kept = {1, 2, 3},
                   .bodies_kept = {1, 2, 3}},
        BoundsCase{.name = "AnswersCountToo", .count_limit = 100, .byte_limit = 2 * (kRecord + 600),
                   .requests = {{100, 500}, {100, 500}, {100, 500}}, .kept = {1, 2}, .bodies_kept = {1, 2}},
        BoundsCase{.name = "BodyOverTheByteBoundIsNotKept", .count_limit = 100, .byte_limit = kRecord + 1000,
                   .requests = {{10, 0}, {5000, 0}}, .kept = {0, 1}, .bodies_kept = {0}},
        BoundsCase{.name = "SlotsGrowThenTurnOver", .count_limit = 20, .byte_limit = 1 << 20,
                   .requests = std::vector<std::pair<std::size_t, std::size_t>>(45, {10, 10}),
                   .kept = numbers(25, 45), .bodies_kept = numbers(25, 45)},
        BoundsCase{.name = "OffKeepsNothing", .count_limit = 0, .byte_limit = 1 << 20,
                   .requests = {{10, 10}, {10, 10}}, .kept = {}, .bodies_kept = {}},
        BoundsCase{.name = "ZeroBytesIsOffToo", .count_limit = 10, .byte_limit = 0, .requests = {{10, 10}},
                   .kept = {}, .bodies_kept = {}}),
    [](const auto& info) { return info.param.name; });

// New limits take effect within set_limits, not with the next request: after five records a limit
// of 2 leaves numbers 3 and 4 right away, and zero limits empty the history and its byte counter.
TEST(RequestHistoryTest, LoweringTheBoundsDropsAtOnceAndOffCopiesNoBody) {
  RequestHistory history;
  for (std::uint64_t n = 0; n < 5; ++n) run(history, n, 10, 10);
  history.set_limits(2, RequestHistory::default_byte_limit);
  EXPECT_EQ(kept_numbers(history), (std::vector<std::uint64_t>{3, 4}));
  history.set_limits(0, 0);
  EXPECT_TRUE(history.records().empty());
  EXPECT_EQ(history.counters().history_bytes, 0u);
  EXPECT_FALSE(history.keeps_body(10));  // nothing to copy
  // With the history off a finished request may still be reported; it is accepted without
  // complaint and cannot be found afterwards.
  history.recorded(trace(history, 9, 10), true);
  EXPECT_FALSE(history.find(9));
}

// Takes one history through each outcome in turn, so the counters add up from step to step. A step
// inserted in the middle changes the numbers expected after it.
TEST(RequestHistoryTest, CountersFollowEachRequestToItsOutcome) {
  RequestHistory history;
  history.accepted();
  EXPECT_EQ(history.counters().in_flight, 1u);
  // trace() fills in an answered request; the outcome and the error are overwritten before the
  // record is handed over. The status stays 200, so it is the outcome that puts the request under
  // `failed`.
  RequestTrace failed = trace(history, 0, 7);
  failed.record.outcome = RequestOutcome::failed;
  failed.record.host_error_identifier = "x:y";
  failed.error = ErrorInfo{"boom", "x:y", {}};
  history.recorded(failed, true);
  EXPECT_EQ(history.counters().in_flight, 0u);
  EXPECT_EQ(history.counters().failed, 1u);
  EXPECT_EQ(history.find(0)->trace.record.outcome, RequestOutcome::failed);

  // A refusal keeps its status, code and reason; one refused before it had
  // a number is counted, not kept.
  history.accepted();
  RequestTrace refused = trace(history, 1, 3, 0, RequestOutcome::refused);
  // Overwrites the 200 that trace() sets, so the check below shows that the refusal's own status
  // is what was stored.
  refused.record.status = 400;
  refused.record.error_code = "invalid_json";
  refused.record.reason = "bad text";
  history.recorded(refused, true);
  const auto found = history.find(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->trace.record.status, 400u);
  EXPECT_EQ(found->trace.record.error_code, "invalid_json");
  EXPECT_EQ(found->trace.record.reason, "bad text");
  // No request_id is set and accepted() was not called for it. It must still raise `refused` to 2,
  // while in_flight stays at 0 instead of wrapping below it and the history stays at the two
  // numbered records, 0 and 1.
  RequestTrace unnumbered;
  unnumbered.record.outcome = RequestOutcome::refused;
  unnumbered.record.status = 404;
  history.recorded(unnumbered, true);
  auto counters = history.counters();
  EXPECT_EQ(counters.refused, 2u);
  EXPECT_EQ(counters.in_flight, 0u);
  EXPECT_EQ(counters.history_requests, 2u);

  run(history, 2, 1, 1);
  EXPECT_EQ(history.counters().answered, 1u);

  // Those given up for their clients and those a stop ended have counters
  // of their own.
  history.accepted();
  // The outcome alone selects the counter: cancelled_for_client goes to `cancelled`, and `stopped`
  // below has its own. Both bring in_flight down like an ordinary answer.
  history.recorded(trace(history, 3, 1, 0, RequestOutcome::cancelled_for_client), true);
  history.accepted();
  history.recorded(trace(history, 4, 1, 0, RequestOutcome::stopped), true);
  counters = history.counters();
  EXPECT_EQ(counters.cancelled, 1u);
  EXPECT_EQ(counters.stopped, 1u);
  EXPECT_EQ(counters.in_flight, 0u);

  // A body that did not come whole is not shown.
  RequestTrace partial = trace(history, 5, 10);
  // The record states 10 bytes and the capture holds 5. That mismatch is how a partial body is
  // told from a whole one, and the note then says why none is shown.
  partial.body = detail::CapturedBytes::copy_of("12345");
  history.recorded(partial, true);
  EXPECT_FALSE(history.find(5)->trace.body);
  EXPECT_EQ(history.find(5)->body_note, "not kept");
}

// "b" is added before "a" and comes out after it, so the order is by name and not by registration.
// The functions within a component keep the order they were given in, "g" before "f", and an unset
// path or working directory appears as null.
TEST(InspectorJsonTest, ComponentsAreSortedWithTheirDefinitions) {
  auto registry = boost::make_shared<detail::ComponentRegistry>();
  ComponentDefinition b;
  b.functions = {"g", "f"};
  ComponentDefinition a;
  a.functions = {"h"};
  a.working_directory = "/w";
  a.path = std::vector<std::string>{"/p1", "/p2"};
  detail::add_component(registry, "b", b);
  detail::add_component(registry, "a", a);
  detail::InspectorSettings settings;
  settings.port = 1234;
  settings.cors = true;
  settings.history = true;
  settings.history_count = 200;
  settings.history_bytes = 64;
  json::Value value = detail::components_json(*registry, settings);
  // The version is removed because the comparison is against the whole text, which would otherwise
  // have to change with each release.
  value.get<json::Object>().erase("version");
  EXPECT_EQ(json::serialize(value),
            R"({"components":[{"functions":["h"],"name":"a","path":["/p1","/p2"],"working_directory":"/w"},)"
            R"({"functions":["g","f"],"name":"b","path":null,"working_directory":null}],"cors":true,)"
            R"("history":{"bytes":64,"on":true,"requests":200},"port":1234})");
}

// Each counter has a value of its own, so two fields swapped in the JSON would be noticed. The
// number of open streams is not among the counters and is passed separately, here as 9.
TEST(InspectorJsonTest, StatusNamesEveryCounter) {
  detail::RequestCounters counters;
  counters.answered = 1;
  counters.failed = 2;
  counters.refused = 3;
  counters.cancelled = 10;
  counters.stopped = 11;
  counters.in_flight = 4;
  counters.waiting_for_host = 5;
  counters.bytes_buffered = 6;
  counters.history_requests = 7;
  counters.history_bytes = 8;
  EXPECT_EQ(json::serialize(detail::status_json(counters, 9)),
            R"({"answered":1,"bytes_buffered":6,"cancelled":10,"failed":2,"history_bytes":8,"history_requests":7,)"
            R"("in_flight":4,"refused":3,"stopped":11,"streams":9,"waiting_for_host":5})");
}

// Checks both ways a body can be shown: a protobuf body is parsed and shown as the JSON form of
// the same call, and a JSON body is shown as the text that arrived. A body that does not parse
// gets a note instead.
TEST(InspectorJsonTest, ProtobufBodiesAreShownAsTheirJsonView) {
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(2);
  auto* array = params.add_rhs();
  array->set_type(orv::in_veltra::VELTRA_Array::DOUBLE);
  // A 1 by 2 array: the dimensions are added one at a time, and their product has to match the two
  // elements added below.
  array->add_dimension(1);
  array->add_dimension(2);
  array->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble)->add_elements(1.5);
  array->MutableExtension(orv::in_veltra::VELTRA_Array::kydouble)->add_elements(-2);
  KeptRequest r;
  r.trace.record.content_type = "application/x-google-protobuf";
  r.trace.body = detail::CapturedBytes::copy_of(params.SerializeAsString());
  json::Value view = detail::record_json(r);
  EXPECT_EQ(json::serialize(view.get<json::Object>().at("body_view")),
            R"({"nargout":2,"rhs":[{"kydata":[1.5,-2],"kysize":[1,2],"kytype":"double"}]})");

  // The first byte, 'n', is 0x6e, which as a protobuf tag means field 13 with wire type 6. No such
  // wire type exists, so parsing fails at once and does not end in an odd but valid message.
  r.trace.body = detail::CapturedBytes::copy_of("not protobuf \xff");
  view = detail::record_json(r);
  // A failed parse leaves the key out altogether; it does not appear as null. The reason goes to
  // body_note.
  EXPECT_EQ(view.get<json::Object>().count("body_view"), 0u);
  EXPECT_NE(view.get<json::Object>().at("body_note").as_string().find("not shown"), std::string::npos);

  // The same record is used again with another type and body, as record_json works from the
  // record's present content. The JSON text has to come back unchanged, with no reformatting.
  r.trace.record.content_type = "application/json";
  r.trace.body = detail::CapturedBytes::copy_of(R"({"nargout":1,"rhs":[1]})");
  EXPECT_EQ(detail::record_json(r).get<json::Object>().at("body_text").as_string(), R"({"nargout":1,"rhs":[1]})");
}

// A stream's exchange whose queue the test fills and empties.
class FakeStream : public request_broker::LocalExchange {
 public:
  const request_broker::LocalRequest& request() const override { return request_; }
  // Ignored, because an event stream is opened with begin_stream and not with a single answer.
  void answer(request_broker::LocalAnswer) override {}
  // Keeps the head and the heartbeat for the test to look at. `begun` is empty until this is
  // called, which is how a test sees that the stream was opened at all.
  void begin_stream(request_broker::LocalAnswer head, request_broker::StreamHeartbeat beat) override {
    begun = std::move(head);
    heartbeat = std::move(beat);
  }
  // Appends even after the end and reports false then. It does not raise `queued`: the test sets
  // that by hand, so the stream looks exactly as full as the test wants.
  bool write(std::string bytes) override {
    written += bytes;
    return !ended_flag;
  }
  std::size_t queued_bytes() const override { return queued; }
  void end() override { ended_flag = true; }
  bool ended() const override { return ended_flag; }

  std::string written;
  std::size_t queued = 0;
  bool ended_flag = false;
  boost::optional<request_broker::LocalAnswer> begun;
  request_broker::StreamHeartbeat heartbeat;

 private:
  request_broker::LocalRequest request_;
};

// The bound of 100 is on the bytes queued for one stream. The first event is 34 bytes long: with
// 95 already queued for `slow` it would come to 129 and is left out, while `fast`, with nothing
// queued, gets it.
TEST(EventStreamsTest, AFullStreamLosesEventsAndIsToldHowManyWhileOthersGetAll) {
  detail::EventStreams streams(100);
  boost::intrusive_ptr<FakeStream> slow(new FakeStream);
  boost::intrusive_ptr<FakeStream> fast(new FakeStream);
  streams.add(slow);
  streams.add(fast);
  slow->queued = 95;
  // The result counts the open streams, including one that lost the event: it is 2 although `slow`
  // received nothing.
  EXPECT_EQ(streams.publish("start", "{\"n\":1}"), 2u);
  EXPECT_EQ(streams.publish("start", "{\"n\":2}"), 2u);
  EXPECT_EQ(slow->written, "");
  // With room again, the next event is preceded by one notice carrying the number lost, 2, and not
  // by the lost events themselves.
  slow->queued = 0;
  streams.publish("start", "{\"n\":3}");
  // Each event has the next id, in every stream; the notice of the loss
  // has none of its own, and the gap in the ids tells it too.
  EXPECT_EQ(slow->written, "event: dropped\ndata: {\"dropped\":2}\n\nid: 3\nevent: start\ndata: {\"n\":3}\n\n");
  EXPECT_EQ(fast->written, "id: 1\nevent: start\ndata: {\"n\":1}\n\nid: 2\nevent: start\ndata: {\"n\":2}\n\n"
                           "id: 3\nevent: start\ndata: {\"n\":3}\n\n");
  // A stream that has ended is removed during the next publish, so the result and count() both
  // fall to 1 without a separate call.
  fast->ended_flag = true;
  EXPECT_EQ(streams.publish("start", "{}"), 1u);
  EXPECT_EQ(streams.count(), 1u);
}

// A page's stream is begun for proxies in between: passed on at once, not
// cached, and kept alive by a heartbeat well within their read timeouts.
TEST(EventStreamsTest, AStreamIsBegunForProxiesInBetween) {
  auto inspector = detail::Inspector::make(boost::make_shared<detail::ComponentRegistry>(),
                                           boost::make_shared<detail::LogEventSignal>(), nullptr);
  boost::intrusive_ptr<FakeStream> page(new FakeStream);
  // Begins the stream and writes its first bytes before returning, so the fake can be examined
  // right away with no server or thread involved.
  inspector->add_stream(page);
  // An assertion and not an expectation, because the checks below dereference `begun`.
  ASSERT_TRUE(page->begun);
  EXPECT_EQ(page->begun->content_type, "text/event-stream");
  EXPECT_NE(page->begun->extra_headers.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_NE(page->begun->extra_headers.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(page->begun->extra_headers.find("no-store"), std::string::npos);
  // A line starting with a colon is a comment in the event stream format. Browsers discard it, so
  // the heartbeat keeps the connection busy without raising an event in the page.
  EXPECT_EQ(page->heartbeat.bytes, ": heartbeat\n\n");
  EXPECT_EQ(page->heartbeat.interval, std::chrono::seconds(15));
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with"; the
  // tests below use the same form. The retry field makes the browser wait 2000 ms before it
  // reconnects.
  EXPECT_EQ(page->written.rfind("retry: 2000\n\nevent: hello\n", 0), 0u) << page->written;
}

// Follows one inspector through a sequence of settings, each step starting from the state the last
// one left. Reordering the steps changes what they show.
TEST(InspectorSettingsTest, AWidenedAddressTurnsItOffUnlessEnabledExplicitly) {
  auto inspector = detail::Inspector::make(boost::make_shared<detail::ComponentRegistry>(),
                                           boost::make_shared<detail::LogEventSignal>(), nullptr);
  EXPECT_TRUE(inspector->enabled());
  EXPECT_TRUE(inspector->settings().history);
  // Loopback in its IPv4, IPv6 and IPv4-mapped forms leaves the inspector on. The mapped form
  // matters where a dual-stack socket reports an IPv4 address as IPv6.
  for (const char* loopback : {"127.0.0.1", "::1", "::ffff:127.0.0.1", ""}) {
    inspector->listening(loopback, 1, false);
    EXPECT_TRUE(inspector->enabled()) << loopback;
  }
  // Listening on all interfaces switches off the inspector and its history together. Switching the
  // inspector on explicitly, below, brings back the routes but not the recording of bodies.
  inspector->listening("0.0.0.0", 1, false);
  EXPECT_FALSE(inspector->enabled());
  EXPECT_FALSE(inspector->settings().history);
  inspector->set_enabled(true);
  EXPECT_TRUE(inspector->enabled());
  EXPECT_FALSE(inspector->settings().history);  // the history needs its own consent
  // Setting limits counts as the consent: it switches the history on and stores the numbers given.
  inspector->set_history_limits(5, 1000);
  EXPECT_TRUE(inspector->settings().history);
  EXPECT_EQ(inspector->settings().history_count, 5u);
  // Switching the inspector off takes the history with it, even though that had been enabled on
  // its own.
  inspector->set_enabled(false);
  EXPECT_FALSE(inspector->settings().history);
}

// A request that takes its body and answers "done" once the body is there.
class AnsweringRequest : public request_broker::Request {
 public:
  explicit AnsweringRequest(request_broker::response_handler_type respond) : respond_(std::move(respond)) {}
  boost::asio::io_service& get_io_service() override { return io_; }
  optional_value_type get_optional_value() const override { return boost::none; }
  void async_receive_body(const std::vector<boost::asio::const_buffer>& buffers,
                          receive_handler_type handler) override {
    handler({}, boost::asio::buffer_size(buffers));
  }
  void async_end_body(end_handler_type handler) override {
    handler({});
    respond_({}, response("done"));
  }
  void cancel() override {}

 private:
  boost::asio::io_service io_;
  request_broker::response_handler_type respond_;
};

// The routes under /_/ do not reserve the name. The first registration has to succeed, and the
// second has to fail with the message used for a duplicate of whatever name. The server is not
// started here, since registration does not need it.
TEST(InspectorSettingsTest, TheUnderscoreIsAnOrdinaryComponentName) {
  Server server(0);
  EXPECT_NO_THROW(server.add_component("_", ComponentDefinition()));
  try {
    server.add_component("_", ComponentDefinition());
    ADD_FAILURE() << "a second \"_\" was registered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "component already deployed");
  }
}

// ------------------------------------------------------------ over HTTP

cmddistributor::CmdDistributor& queue() { return cmddistributor::CmdDistributor::instance(); }

// Holds the calls of "inspector_hold" in the host until opened.
class Gate {
 public:
  // The predicate is checked before sleeping and after each wakeup, so a gate that is already open
  // does not block, and a spurious wakeup does not let a call through.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void set(bool open) {
    {
      // The flag changes under the lock. Otherwise a waiter could read the old value, miss the
      // notification that follows and sleep on.
      const std::lock_guard lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Starts open, so a held function returns at once unless a test has shut the gate beforehand.
  bool open_ = true;
};

// Built on first use and shared by the whole process: the host function is registered once and
// captures nothing, so it needs one gate that outlives the single tests. A test that shuts it must
// open it again, or the following calls of inspector_hold would block.
Gate& gate() {
  static Gate g;
  return g;
}

// A server with the library's serializers and one component, "calc", whose
// functions are the host functions below.
class InspectorHttpTest : public testing::Test {
 protected:
  // The host runtime belongs to the process-wide queue and outlasts this suite. If the functions
  // are already there, as when the tests are repeated in one process, they are left as they are.
  static void SetUpTestSuite() {
    queue().start();
    auto& runtime = queue().runtime();
    if (runtime.has_function("inspector_echo")) return;
    runtime.register_function("inspector_echo", __FILE__, __LINE__, [](veltra::host::HostCall& call) {
      veltra::host::HostCall::Outputs outputs;
      // Gives back as many inputs as were asked for and are there: with nargout 1 and one input,
      // that input; with nargout 1 and no input, nothing.
      for (std::size_t i = 0; i < call.nargout() && i < call.nargin(); ++i) {
        // Duplicated, so that the output does not share an array with the call's input.
        outputs.push_back(matrix::from_veltra(hyDuplicateArray(call.input(i))));
      }
      return outputs;
    });
    // Has no return statement, as host_error leaves by throwing; that is why the return type has
    // to be spelled out.
    runtime.register_function("inspector_fail", __FILE__, __LINE__, [](veltra::host::HostCall&) -> veltra::host::HostCall::Outputs {
      veltra::host::host_error("calc:broken", "It broke.");
    });
    runtime.register_function("inspector_hold", __FILE__, __LINE__, [](veltra::host::HostCall&) {
      // Blocks the host itself, so the calls behind this one wait in the queue. The tests on the
      // bounds rely on that to keep the number of held calls steady.
      gate().wait();
      return veltra::host::HostCall::Outputs();
    });
  }

  // The call form is set for each test because the queue is shared and keeps what was set last.
  // The server is only configured here: tests that need CORS, the inspector's switch or the
  // environment set those first and then call start().
  void SetUp() override {
    queue().set_call_form(cmddistributor::CallForm::host_arrays);
    ComponentDefinition d;
    d.functions = {"inspector_echo", "inspector_fail", "inspector_hold"};
    server_.add_component("calc", d);
  }

  // The server is created with port 0, so the system picks a port and it is known only once the
  // server has started. The request helpers below use port_ and must come after this.
  void start() {
    server_.start();
    port_ = static_cast<std::uint16_t>(server_.get_port());
  }

  http_test::Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http_test::Request request = http_test::make_request(http::verb::get, target);
    for (const auto& [name, value] : headers) request.set(name, value);
    return http_test::exchange(port_, std::move(request));
  }

  http_test::Response echo(const std::string& body) {
    return http_test::http_post(port_, "/calc/inspector_echo", body);
  }

  // Sends no Origin unless the caller passes one, and a replay without it is refused with 403.
  // set() replaces a field of the same name, which is how a test can put another Host in place of
  // the default.
  http_test::Response replay(std::uint64_t number, std::vector<std::pair<std::string, std::string>> headers,
                            const std::string& content_type = "application/json", const std::string& body = "{}") {
    http_test::Request request =
        http_test::post("/_/requests/" + std::to_string(number) + "/replay", body, content_type);
    for (const auto& [name, value] : headers) request.set(name, value);
    return http_test::exchange(port_, std::move(request));
  }

  // Has no port although the server listens on some other one: the origin is compared with the
  // request's Host field and not with the listening port.
  std::string own_origin() const { return "http://127.0.0.1"; }

  // `count` replays of request 0, with and without a body, each answered
  // as `direct`, a direct call past the bounds, was.
  void expect_replays_answered_as(const http_test::Response& direct, int count) {
    // The even rounds send no body and the odd ones "{}", as what the replay request itself
    // carries must make no difference to the refusal.
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("replay " + std::to_string(i));
      const auto replayed = replay(0, {{"Origin", own_origin()}}, "application/json", i % 2 == 0 ? "" : "{}");
      EXPECT_EQ(replayed.result_int(), direct.result_int()) << replayed.body();
      EXPECT_EQ(replayed.body(), direct.body());
      // A missing field reads as an empty string, so this also holds when neither answer has it;
      // the caller checks the values of the direct answer where they matter.
      EXPECT_EQ(replayed[http::field::retry_after], direct[http::field::retry_after]);
      EXPECT_EQ(replayed["Kyzor-Retry-Safe"], direct["Kyzor-Retry-Safe"]);
      EXPECT_EQ(replayed[http::field::content_type], "text/plain");
    }
  }

  // GET `target` until its body holds `text`: the inspector notes an
  // answer right after it has gone out, and a 200 answer's outcome with the
  // host's done event, which follows.
  std::string get_with(const std::string& target, const std::string& text) {
    // Gives up after 2000 requests and returns the last body whether or not the text came, so a
    // caller that depends on it has to check again. Polling does not disturb the figures, since
    // these GETs are not calls.
    std::string body;
    for (int i = 0; i < 2000 && body.find(text) == std::string::npos; ++i) body = get(target).body();
    return body;
  }
  std::string status_with(const std::string& text) { return get_with("/_/status", text); }

  // GoogleTest builds a new fixture for each test, so each has its own server and its first call
  // has number 0. The tests name requests by such numbers.
  Server server_{0};
  std::uint16_t port_ = 0;
};

TEST_F(InspectorHttpTest, RoutesAnswerForTheOwnOriginOnlyEvenWithCors) {
  server_.enable_cors(true);
  start();
  const auto page = get("/");
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  // The script is referred to by a relative path, so the browser looks for it below whatever
  // address the page was loaded from.
  EXPECT_NE(page.body().find("\"_/inspector.js\""), std::string::npos);
  EXPECT_NE(page["Content-Security-Policy"].find("default-src 'self'"), std::string::npos);
  // Includes a path that does not exist, as the refusal of an unknown route must carry the same
  // headers as the routes themselves.
  for (const std::string target : {"/", "/_/inspector.js", "/_/inspector.css", "/_/components", "/_/status",
                                   "/_/requests", "/_/nothing"}) {
    const auto response = get(target, {{"Origin", "http://elsewhere.example"}});
    // Without this field a browser keeps the answer from a page of another origin. CORS is on in
    // this test, so its absence shows that the setting covers calls alone.
    EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u) << target;
    EXPECT_EQ(response["Cross-Origin-Resource-Policy"], "same-origin") << target;
  }
  // Calls keep their CORS header.
  EXPECT_EQ(echo(R"({"nargout":1,"rhs":[1]})")[http::field::access_control_allow_origin], "*");

  const auto components = get("/_/components");
  EXPECT_EQ(components[http::field::content_type], "application/json");
  EXPECT_NE(components.body().find(R"("name":"calc")"), std::string::npos);
  // The port the system picked, not the 0 the server was created with.
  EXPECT_NE(components.body().find(R"("port":)" + std::to_string(port_)), std::string::npos);
  EXPECT_NE(components.body().find(R"("cors":true)"), std::string::npos);
}

// Four calls with four different ends. The first three get the numbers 0, 1 and 2; the last names
// a function that is not registered and is refused before it gets one, so it appears in the
// counters but not in the history.
TEST_F(InspectorHttpTest, RequestsAreCapturedAndCounted) {
  start();
  EXPECT_EQ(echo(R"({"nargout":1,"rhs":[{"kytype":"double","kysize":[1,2],"kydata":[1,2]}]})").result_int(), 200u);
  // An error raised in the host is still answered with 200 and described in the body. Status alone
  // therefore cannot tell a failed call from an answered one; the outcome does.
  EXPECT_EQ(http_test::http_post(port_, "/calc/inspector_fail", R"({"nargout":0,"rhs":[]})").result_int(), 200u);
  EXPECT_EQ(echo(R"({"nargout":1})").result_int(), 400u);
  EXPECT_EQ(http_test::http_post(port_, "/calc/nope", "{}").result_int(), 404u);

  // Waits for the last numbered request, since its record may be completed after the client
  // already has the answer.
  get_with("/_/requests/2", R"("outcome":"refused")");
  const auto first = get("/_/requests/0");
  ASSERT_EQ(first.result_int(), 200u) << first.body();
  // The body is shown as a JSON string inside JSON, hence the escaped quotes.
  EXPECT_NE(first.body().find(R"("body_text":"{\"nargout\":1,\"rhs\":[{\"kytype\")"), std::string::npos) << first.body();
  EXPECT_NE(first.body().find(R"("answer_text":"{\"lhs\":)"), std::string::npos);
  EXPECT_NE(first.body().find(R"("inputs":[{"class":"double","complex":false,"size":[1,2],"sparse":false}])"),
            std::string::npos);
  EXPECT_NE(first.body().find(R"("outcome":"answered")"), std::string::npos);
  const auto failed = get("/_/requests/1").body();
  EXPECT_NE(failed.find(R"("identifier":"calc:broken","message":"It broke.")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("outcome":"failed")"), std::string::npos);
  const auto refused = get("/_/requests/2").body();
  EXPECT_NE(refused.find(R"("code":"no_rhs")"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"("status":400)"), std::string::npos);

  const auto status = status_with(R"("answered":1)");
  EXPECT_NE(status.find(R"("answered":1)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("failed":1)"), std::string::npos);
  // Two: the call without "rhs" (400) and the unknown function (404). With three records in the
  // history, this shows that the second one was counted and not kept.
  EXPECT_NE(status.find(R"("refused":2)"), std::string::npos);
  EXPECT_NE(status.find(R"("in_flight":0)"), std::string::npos);
  EXPECT_NE(status.find(R"("history_requests":3)"), std::string::npos);

  // A number not given out and a text that is no number are answered alike, with 404.
  EXPECT_EQ(get("/_/requests/9").result_int(), 404u);
  EXPECT_EQ(get("/_/requests/x").result_int(), 404u);
  const auto list = get("/_/requests").body();
  EXPECT_EQ(list.front(), '[');
  EXPECT_NE(list.find(R"("number":2)"), std::string::npos);
  EXPECT_EQ(list.find("body_text"), std::string::npos);  // summaries only

  // Lowering the limit on the running server drops requests 0 and 1 at once, with no further call
  // needed.
  server_.set_history_limits(1, 1 << 20);
  EXPECT_EQ(get("/_/requests/1").result_int(), 404u);  // only the newest stays
  EXPECT_EQ(get("/_/requests/2").result_int(), 200u);
}

TEST_F(InspectorHttpTest, StatusShowsTheQueuesOwnFigures) {
  start();
  const std::string body = R"({"nargout":0,"rhs":[1]})";
  constexpr std::size_t calls = 3;  // one held by the host, two waiting behind it
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // The elements are read after the threads have been joined.
  std::vector<unsigned> statuses(calls, 0);
  std::vector<std::thread> callers;
  // Shut before the first caller starts; otherwise the first call could pass through and the queue
  // would never hold all three.
  gate().set(false);
  // Opens the gate and waits for the callers, whatever the test found.
  struct Release {
    // Declared after the vectors it and the threads use, so it is destroyed before them. A failed
    // ASSERT returns early, and destroying a thread that was not joined would end the process. The
    // gate has to open before the join, or the callers would wait for an answer that cannot come.
    std::vector<std::thread>& callers;
    ~Release() {
      gate().set(true);
      for (std::thread& caller : callers) caller.join();
    }
  } release{callers};
  for (std::size_t i = 0; i < calls; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them through `release`.
    callers.emplace_back([&, i] { statuses[i] = http_test::http_post(port_, "/calc/inspector_hold", body).result_int(); });
  }
  // (A ticket counts its call, then its bytes.)
  const auto all_held = [&] {
    const QueueStatus status = server_.queue_status();
    return status.calls == calls && status.body_bytes == calls * body.size();
  };
  // Bounds the wait, so that a server that never holds all three calls fails at the assertion
  // below and does not hang the test run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_held() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const QueueStatus held = server_.queue_status();
  ASSERT_EQ(held.calls, calls);
  EXPECT_EQ(held.body_bytes, calls * body.size());
  const std::string status = get("/_/status").body();
  // The body is 23 bytes long, so three calls make 69. The comma after the number keeps 69 from
  // matching a longer number such as 690; the brace does the same for waiting_for_host, which is
  // the last key.
  EXPECT_NE(status.find(R"("bytes_buffered":)" + std::to_string(held.body_bytes) + ","), std::string::npos) << status;
  EXPECT_NE(status.find(R"("waiting_for_host":)" + std::to_string(held.calls) + "}"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("in_flight":3,)"), std::string::npos) << status;

  gate().set(true);
  for (std::thread& caller : callers) caller.join();
  // Leaves nothing for `release` to join, as joining a thread a second time would throw.
  callers.clear();
  EXPECT_EQ(statuses, std::vector<unsigned>(calls, 200u));
  // Once the answers have been handed over, the queue holds nothing.
  const std::string after = status_with(R"("waiting_for_host":0})");
  EXPECT_NE(after.find(R"("bytes_buffered":0,)"), std::string::npos) << after;
  EXPECT_EQ(server_.queue_status().calls, 0u);
}

// Under /_/ the inspector takes GET (and HEAD) and the replay's POST; every
// other request there is a call path like any other (the component "_",
// which is not registered here), or no path at all.
TEST_F(InspectorHttpTest, UnderItsPrefixTheInspectorTakesOnlyItsOwnRoutes) {
  start();
  struct RouteCase {
    std::string name;
    http::verb method;
    std::string target;
    unsigned status;
    std::string first_line;  // the answer's, whole
  };
  // Pairs of method and path that look like the inspector's but partly are not. A POST to
  // /_/status is a call to the function "status" of the component "_", so it fails for want of the
  // component, and a deeper path that is no route has no meaning as a call either. The replay sent
  // without an Origin shows by its 403 that it did reach the inspector.
  const std::vector<RouteCase> cases = {
      {"PostIsACall", http::verb::post, "/_/calc", 404, "component_not_found: component not found"},
      {"PostOnARouteIsACall", http::verb::post, "/_/status", 404, "component_not_found: component not found"},
      {"PutIsACall", http::verb::put, "/_/status", 405, "method_not_allowed: call paths take POST"},
      {"DeleteOnReplayIsNoPath", http::verb::delete_, "/_/requests/0/replay", 404, "not_found: no such path"},
      {"PostOnADeeperPathIsNoPath", http::verb::post, "/_/requests/0/other", 404, "not_found: no such path"},
      {"GetIsTheInspectors", http::verb::get, "/_/nothing", 404, "not_found: no such path"},
      {"GetOnReplayIsTheInspectors", http::verb::get, "/_/requests/0/replay", 405,
       "method_not_allowed: replay takes POST"},
      {"ReplayIsTheInspectors", http::verb::post, "/_/requests/0/replay", 403,
       "forbidden: replay takes requests from this server's own page only"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response =
        http_test::exchange(port_, http_test::make_request(c.method, c.target, R"({"nargout":1,"rhs":[1]})"));
    EXPECT_EQ(response.result_int(), c.status) << response.body();
    EXPECT_EQ(response.body().substr(0, response.body().find('\n')), c.first_line) << response.body();
    // The inspector's answers carry its headers; a call's do not.
    const bool inspectors = c.name.find("Inspectors") != std::string::npos;
    // The expectation is taken from the case's name: a new case answered by the inspector needs
    // "Inspectors" in its name.
    EXPECT_EQ(response.count("Cross-Origin-Resource-Policy"), inspectors ? 1u : 0u);
  }
  // None of the cases got as far as the host.
  EXPECT_NE(get("/_/status").body().find(R"("answered":0)"), std::string::npos);
}

// A component may be named "_": its calls reach it whether the inspector is
// on or off, and the inspector's GET routes are still served beside them.
TEST_F(InspectorHttpTest, AComponentNamedUnderscoreIsCalledBesideTheRoutes) {
  ComponentDefinition d;
  // "status" is registered with the component but not with the host. The call is therefore
  // accepted as a call and fails later, which is enough to see who took it.
  d.functions = {"inspector_echo", "status"};
  server_.add_component("_", d);
  start();
  // Off comes first and on second, so the inspector is on after the loop, where the page and the
  // list of requests are checked.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "inspector on" : "inspector off");
    server_.set_inspector(on);
    const auto call = http_test::http_post(port_, "/_/inspector_echo", R"({"nargout":1,"rhs":[7]})");
    EXPECT_EQ(call.result_int(), 200u) << call.body();
    EXPECT_EQ(call.body().rfind(R"({"lhs":)", 0), 0u) << call.body();
    EXPECT_NE(call.body().find("[7]"), std::string::npos) << call.body();
    // A function of "_" named like a route: the POST is a call (the host
    // has no such function), the GET the inspector's while it is on.
    const auto routed = http_test::http_post(port_, "/_/status", R"({"nargout":0,"rhs":[]})");
    // The inspector puts this field on its answers, so its absence shows that the POST was handled
    // as a call in both rounds.
    EXPECT_EQ(routed.count("Cross-Origin-Resource-Policy"), 0u) << routed.body();
    const auto status = get("/_/status");
    // Off, the same GET falls to the call path, which takes POST and answers 405.
    EXPECT_EQ(status.result_int(), on ? 200u : 405u) << status.body();
  }
  EXPECT_EQ(get("/").result_int(), 200u);
  const std::string list = get_with("/_/requests", R"("component":"_")");
  EXPECT_NE(list.find(R"("component":"_","content_type")"), std::string::npos) << list;
}

TEST_F(InspectorHttpTest, ReplayRefusesWhatAnotherSiteCouldSend) {
  start();
  ASSERT_EQ(echo(R"({"nargout":1,"rhs":[5]})").result_int(), 200u);
  // A replay needs the finished record, which may be completed just after the client has its
  // answer.
  get_with("/_/requests/0", R"("outcome":"answered")");
  struct Refusal {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    unsigned status;
    std::string first_line;
  };
  // The form types get 415 even with the right Origin, since they are among those a browser sends
  // across sites without asking first. The type has to be exactly application/json, so even a
  // charset parameter is refused. In CrossSiteFetch the Origin is right and Sec-Fetch-Site alone
  // causes the refusal.
  const std::vector<Refusal> refusals = {
      {.name = "NoOrigin", .headers = {}, .content_type = "application/json", .status = 403,
       .first_line = "forbidden: replay takes requests from this server's own page only"},
      {.name = "ForeignOrigin", .headers = {{"Origin", "http://elsewhere.example"}}, .content_type = "application/json",
       .status = 403, .first_line = "forbidden:"},
      {.name = "OriginOfAnotherPort", .headers = {{"Origin", "http://127.0.0.1:1"}},
       .content_type = "application/json", .status = 403, .first_line = "forbidden:"},
      {.name = "CrossSiteFetch", .headers = {{"Origin", own_origin()}, {"Sec-Fetch-Site", "cross-site"}},
       .content_type = "application/json", .status = 403, .first_line = "forbidden:"},
      {.name = "FormPost", .headers = {{"Origin", own_origin()}}, .content_type = "application/x-www-form-urlencoded",
       .status = 415, .first_line = "unsupported_media_type:"},
      {.name = "TextFormPost", .headers = {{"Origin", own_origin()}}, .content_type = "text/plain", .status = 415,
       .first_line = "unsupported_media_type:"},
      {.name = "JsonWithParameter", .headers = {{"Origin", own_origin()}},
       .content_type = "application/json; charset=utf-8", .status = 415, .first_line = "unsupported_media_type:"},
  };
  for (const Refusal& r : refusals) {
    const auto response = replay(0, r.headers, r.content_type);
    EXPECT_EQ(response.result_int(), r.status) << r.name << ": " << response.body();
    EXPECT_EQ(response.body().rfind(r.first_line, 0), 0u) << r.name << ": " << response.body();
  }
  // (The call's body counts until its answer has been handed over, just
  // after its outcome.)
  EXPECT_NE(status_with(R"("answered":1,"bytes_buffered":0,)")
                .find(R"("answered":1,"bytes_buffered":0,"cancelled":0,"failed":0,)"),
            std::string::npos);  // nothing more ran

  // The replay gets number 1, the next after the captured call, so the refused attempts above used
  // up no numbers.
  const auto good = replay(0, {{"Origin", own_origin()}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_EQ(good.result_int(), 200u) << good.body();
  EXPECT_EQ(good.body(), R"({"number":1,"replay_of":0})");
  EXPECT_EQ(replay(7, {{"Origin", own_origin()}}).result_int(), 404u);
}

// Behind a proxy the page's origin is not "http://" and the Host: the
// proxy may end TLS (https and the same Host), or pass on a name of
// KYZOR_ALLOWED_HOSTS without the port the browser used. Both are the
// server's own; every other origin stays refused.
TEST_F(InspectorHttpTest, ReplayTakesTheOriginsOfAProxyInFront) {
  ::setenv("KYZOR_ALLOWED_HOSTS", "kyzor.test, Other.Example:8443", 1);
  // The variable must be set before the start and is removed straight after it, so that other
  // tests in the process do not see it. The server therefore has to have taken over the list by
  // the time start() returns.
  start();
  ::unsetenv("KYZOR_ALLOWED_HOSTS");
  ASSERT_EQ(echo(R"({"nargout":1,"rhs":[5]})").result_int(), 200u);
  get_with("/_/requests/0", R"("outcome":"answered")");
  struct OriginCase {
    std::string host;
    std::string origin;
    unsigned status;
  };
  const std::vector<OriginCase> cases = {
      {"127.0.0.1", "https://127.0.0.1", 200},
      {"127.0.0.1:8080", "HTTPS://127.0.0.1:8080", 200},
      {"kyzor.test", "http://kyzor.test:18080", 200},
      {"kyzor.test", "https://kyzor.test", 200},
      {"kyzor.test", "https://other.example", 200},
      {"127.0.0.1", "http://kyzor.test", 200},
      {"127.0.0.1", "ftp://127.0.0.1", 403},
      {"127.0.0.1", "https://127.0.0.1:1", 403},
      {"kyzor.test", "http://localhost:8000", 403},
      {"kyzor.test", "http://kyzor.test.evil.example", 403},
      {"kyzor.test", "http://evil.example/kyzor.test", 403},
      {"kyzor.test", "null", 403},
  };
  for (const OriginCase& c : cases) {
    const auto response = replay(0, {{"Host", c.host}, {"Origin", c.origin}});
    EXPECT_EQ(response.result_int(), c.status) << c.origin << " with Host " << c.host << ": " << response.body();
  }
  const auto refused = replay(0, {{"Host", "kyzor.test"}, {"Origin", "http://evil.example"}});
  // The whole text is compared, as it tells an operator which origin came, which Host it was held
  // against and which names are allowed. The names appear as they were written in the variable,
  // with their case and port.
  EXPECT_EQ(refused.body(),
            "forbidden: replay takes requests from this server's own page only\nThe Origin \"http://evil.example\" is "
            "not this server's (http:// or https:// and the Host \"kyzor.test\", or a name of KYZOR_ALLOWED_HOSTS "
            "(kyzor.test, Other.Example:8443)).\n");
}

TEST_F(InspectorHttpTest, ReplayRunsTheCapturedRequestAgain) {
  start();
  ASSERT_EQ(echo(R"({"nargout":1,"rhs":[5]})").result_int(), 200u);
  get_with("/_/requests/0", R"("outcome":"answered")");
  // This 200 says that the replay was taken on, not how it ended. Its result is in the history
  // under the new number, 1.
  ASSERT_EQ(replay(0, {{"Origin", own_origin()}}).result_int(), 200u);
  // The replay's answer reaches nobody but the history: wait for it there.
  const std::string replayed = get_with("/_/requests/1", R"("outcome":"answered")");
  EXPECT_NE(replayed.find(R"("outcome":"answered")"), std::string::npos) << replayed;
  EXPECT_NE(replayed.find(R"("replay_of":0)"), std::string::npos);
  EXPECT_NE(replayed.find(R"("body_text":"{\"nargout\":1,\"rhs\":[5]}")"), std::string::npos);
  EXPECT_NE(replayed.find(R"("answer_text":"{\"lhs\":[{\"kydata\":[5])"), std::string::npos) << replayed;
}

// Waits, polling, until `done()` holds or 30 s have passed; whether it held.
bool eventually(const std::function<bool()>& done) {
  // Taken from the steady clock, so a change of the system time neither shortens nor lengthens the
  // wait. The condition is tested before the clock, so it is tried at least once and a late
  // success still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One call of inspector_hold that the server holds, from a client thread of
// its own, until release() or the end of the scope.
class HeldCall {
 public:
  static constexpr std::string_view body = R"({"nargout":0,"rhs":[]})";

  // Shuts the gate, notes the number of calls held, sends one and waits until the server holds
  // exactly one more. No other call may begin or end meanwhile, or that number could be missed.
  // After 30 s without success held() is false, so a test has to check it before relying on the
  // call.
  HeldCall(std::uint16_t port, Server& server) {
    gate().set(false);
    // Read before the thread starts; afterwards it could already include the new call, and the
    // wait would look for one too many.
    const std::size_t before = server.queue_status().calls;
    caller_ = std::thread([this, port] {
      status_ = http_test::http_post(port, "/calc/inspector_hold", std::string(body)).result_int();
    });
    held_ = eventually([&] { return server.queue_status().calls == before + 1; });
  }
  // The client thread writes through `this`, so the object must stay where it is. Deleting the
  // copies also keeps the compiler from supplying moves.
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  ~HeldCall() { release(); }

  bool held() const { return held_; }
  // Lets the call end; its answer's status.
  unsigned release() {
    gate().set(true);
    if (caller_.joinable()) caller_.join();
    return status_;
  }

 private:
  std::thread caller_;
  unsigned status_ = 0;
  bool held_ = false;
};

// Replays are admitted in the one step that admits direct calls: past the
// bound on calls a replay is answered as a direct call is, and the server
// holds no more calls than the bound.
TEST_F(InspectorHttpTest, PastTheBoundOnCallsAReplayIsRefusedAsADirectCall) {
  start();
  ASSERT_EQ(echo(R"({"nargout":1,"rhs":[5]})").result_int(), 200u);
  get_with("/_/requests/0", R"("outcome":"answered")");
  // One call, with 2^30 bytes allowed for the bodies, so that it is the bound on calls that
  // refuses.
  server_.set_queue_limits({1, std::size_t{1} << 30});
  HeldCall held(port_, server_);
  ASSERT_TRUE(held.held());
  const auto direct = echo(R"({"nargout":1,"rhs":[5]})");
  ASSERT_EQ(direct.result_int(), 503u) << direct.body();
  EXPECT_EQ(direct.body(), "service_busy: the server holds 1 calls, the bound on calls it holds at once\n");
  EXPECT_EQ(direct[http::field::retry_after], "1");
  EXPECT_EQ(direct["Kyzor-Retry-Safe"], "1");
  // Twenty attempts, after which the server must still hold the one call: a replay that was
  // refused late could leave its place taken.
  expect_replays_answered_as(direct, 20);
  EXPECT_EQ(server_.queue_status().calls, 1u);
  EXPECT_NE(get("/_/status").body().find(R"("waiting_for_host":1})"), std::string::npos);
  // The inspector's other routes are no calls: the bound does not apply.
  const auto with_body = http_test::exchange(port_, http_test::make_request(http::verb::get, "/_/status", "{}"));
  EXPECT_EQ(with_body.result_int(), 200u) << with_body.body();
  EXPECT_EQ(held.release(), 200u);
  // The client has its answer slightly before the call's place is given back, so the replay below
  // could still be refused without this wait.
  ASSERT_TRUE(eventually([&] { return server_.queue_status().calls == 0; }));
  EXPECT_EQ(replay(0, {{"Origin", own_origin()}}).result_int(), 200u) << "with room again a replay runs";
}

// The same for the bound on the bytes of the bodies held: each replay
// counts its body as a direct call does.
TEST_F(InspectorHttpTest, PastTheBoundOnBodyBytesAReplayIsRefusedAsADirectCall) {
  start();
  // Comes to 1024 bytes: 21 before the text, 1000 of text and 3 after it.
  const std::string body = R"({"nargout":0,"rhs":[")" + std::string(1000, 'x') + R"("]})";
  ASSERT_EQ(echo(body).result_int(), 200u);
  get_with("/_/requests/0", R"("outcome":"answered")");
  // 3072 bytes. The held call takes 22 and two replays 2048, together 2070; a third would make
  // 3094.
  const std::size_t bound = 3 * body.size();  // the held call and two replays fit, not three
  server_.set_queue_limits({1024, bound});
  HeldCall held(port_, server_);
  ASSERT_TRUE(held.held());
  // These are answered 200 although the host is still held: they wait in the queue, and their
  // bodies count from the moment they are admitted.
  for (int i = 0; i < 2; ++i) {
    const auto admitted = replay(0, {{"Origin", own_origin()}});
    ASSERT_EQ(admitted.result_int(), 200u) << admitted.body();
  }
  const auto direct = echo(body);
  ASSERT_EQ(direct.result_int(), 503u) << direct.body();
  EXPECT_NE(direct.body().find("bytes on the bodies of the calls it holds"), std::string::npos) << direct.body();
  // The requests themselves carry 0 or 2 bytes, which would still fit. They are refused because
  // the captured body of 1024 bytes is what counts.
  expect_replays_answered_as(direct, 6);
  const QueueStatus queued = server_.queue_status();
  EXPECT_EQ(queued.calls, 3u);
  // 22 + 2 * 1024 = 2070 bytes: the refused attempts have left nothing behind in the sum.
  EXPECT_EQ(queued.body_bytes, HeldCall::body.size() + 2 * body.size());
  EXPECT_EQ(held.release(), 200u);
  EXPECT_TRUE(eventually([&] { return server_.queue_status().calls == 0; }));
}

// Reads the event stream on a raw connection.
class EventReader {
 public:
  // Uses a plain socket, because an event stream has no end that a client reading whole responses
  // could wait for. The foreign Origin is sent so that the test can check the head for a missing
  // CORS field.
  explicit EventReader(std::uint16_t port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    const std::string request = "GET /_/events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://elsewhere.example\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(request));
  }
  // Everything up to and with the first `text` not read before.
  std::string read_until(const std::string& text) {
    // May read past `text`; what follows stays in the buffer for the next call, since only `end`
    // bytes are consumed below. It blocks until the text comes and throws if the connection closes
    // first.
    const std::size_t end = boost::asio::read_until(socket_, buffer_, text);
    std::string read(boost::asio::buffers_begin(buffer_.data()), boost::asio::buffers_begin(buffer_.data()) + end);
    buffer_.consume(end);
    return read;
  }

 private:
  // Must be declared before the socket, which is constructed from it and has to be destroyed
  // first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buffer_;
};

TEST_F(InspectorHttpTest, EventStreamCarriesRequestEventsAndLogRecords) {
  server_.enable_cors(true);
  start();
  EventReader events(port_);
  const std::string head = events.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos);  // a foreign page cannot read it
  EXPECT_NE(head.find("\r\nX-Accel-Buffering: no\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
  // The greeting shows that the stream is open on the server's side. Without waiting for it, the
  // call below could run before the stream was there to receive its events.
  events.read_until("event: hello\n");
  ASSERT_EQ(echo(R"({"nargout":1,"rhs":[1]})").result_int(), 200u);
  // The first event of the call has id 1, so the greeting did not use one.
  EXPECT_NE(events.read_until("event: accepted\n").find("id: 1\nevent: accepted\n"), std::string::npos);
  const std::string start = events.read_until("event: start\ndata: ");
  // Reads up to the blank line that ends an event, which leaves the JSON of its data field.
  const std::string start_data = events.read_until("\n\n");
  EXPECT_NE(start_data.find(R"("nargout":1)"), std::string::npos) << start_data;
  EXPECT_NE(start_data.find(R"("inputs":[{"class":"double")"), std::string::npos);
  events.read_until("event: done\ndata: ");
  const std::string done = events.read_until("\n\n");
  EXPECT_NE(done.find(R"("status":200)"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("outcome":"answered")"), std::string::npos);
  EXPECT_NE(done.find(R"("total_ms":)"), std::string::npos);
  EXPECT_EQ(http_test::http_post(port_, "/calc/nope", "{}").result_int(), 404u);
  // Holds whatever came between the "done" event and this one, so finding the log event in it
  // proves the order and not just the arrival.
  const std::string refused = events.read_until("event: refused\ndata: ");
  const std::string refusal = events.read_until("\n\n");
  EXPECT_NE(refusal.find(R"("code":"work_type_error")"), std::string::npos) << refusal;
  // The refusal's warning record came before its record.
  EXPECT_NE(refused.find("event: log\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"("severity":"warning")"), std::string::npos) << refused;
}

TEST_F(InspectorHttpTest, SwitchedOffItServesNothingAndCallsGoOn) {
  // Set before the start, so the server does not capture a request from its first moment on.
  server_.set_inspector(false);
  EXPECT_FALSE(server_.inspector_enabled());
  start();
  const auto page = get("/");
  EXPECT_EQ(page.result_int(), 404u);
  EXPECT_EQ(page.body().rfind("not_found: no such path\n\"/\" is not a call path.", 0), 0u) << page.body();
  // Off, every path under /_/ is a call path like any other.
  const auto status = get("/_/status");
  EXPECT_EQ(status.result_int(), 405u);
  EXPECT_EQ(status.body().rfind("method_not_allowed: call paths take POST\n", 0), 0u) << status.body();
  const auto call = http_test::http_post(port_, "/_/status", "{}");
  EXPECT_EQ(call.result_int(), 404u);
  EXPECT_EQ(call.body().rfind("component_not_found: component not found\n", 0), 0u) << call.body();
  EXPECT_EQ(echo(R"({"nargout":1,"rhs":[1]})").result_int(), 200u);
  // Takes effect on the running server, without a restart.
  server_.set_inspector(true);
  // The successful call above used up number 0 even though it was not recorded, which is why the
  // next one is looked for under number 1.
  EXPECT_EQ(get("/_/requests/0").result_int(), 404u);  // nothing was captured while off
  EXPECT_EQ(echo(R"({"nargout":1,"rhs":[1]})").result_int(), 200u);
  EXPECT_NE(get_with("/_/requests/1", R"("number":1)").find(R"("number":1)"), std::string::npos);
}

}  // namespace
}  // namespace orv::in_veltra
