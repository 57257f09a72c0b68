/*
 * Plays both ends of an HTTP exchange around a real service. A request enters through
 * FakeBroker::start_request_impl, which throws, reports a code or hands over a factory for
 * FakeRequest; the request passes its body to the broker chunk by chunk, and ended() then picks
 * the answer. Handlers may run on the I/O thread, on a thread of the broker or on the test's own,
 * so the recorded state is read and written under a mutex, and the events are set after the state
 * they announce. TestServer must give the broker its I/O service before requests come. The two
 * clients use blocking sockets on the calling thread.
 */
#include "TestServer.hpp"

#include "orv/master/request_broker/ErrorReason.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <ostream>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace orv::test {
namespace rb = orv::master::request_broker;
namespace http = boost::beast::http;

namespace {

// Holds a counted reference to the broker, so the broker outlives its requests. The I/O service is
// a plain reference and must outlive the request.
class FakeRequest : public rb::Request {
 public:
  FakeRequest(boost::asio::io_service& io, boost::intrusive_ptr<FakeBroker> broker, rb::response_handler_type handler)
      : io_(io), broker_(std::move(broker)), handler_(std::move(handler)) {}

  boost::asio::io_service& get_io_service() override { return io_; }
  optional_value_type get_optional_value() const override { return boost::none; }

  // Copies the buffers before returning, so nothing here refers to the caller's memory afterwards.
  // With receive_code set, the chunk is dropped: neither the broker nor body_ sees it, and the
  // handler gets the code with 0 bytes.
  void async_receive_body(const std::vector<boost::asio::const_buffer>& buffers,
                          receive_handler_type handler) override {
    std::string bytes;
    for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
    if (broker_->receive_code) {
      // Posted rather than called, so the handler never runs inside async_receive_body itself.
      boost::asio::post(io_, [handler, ec = *broker_->receive_code] { handler(ec, 0); });
      return;
    }
    broker_->record_chunk(bytes);
    body_ += bytes;
    boost::asio::post(io_, [handler, n = bytes.size()] { handler(boost::system::error_code(), n); });
  }

  // The end handler is only queued here, while ended() may call the response handler directly. On
  // a single I/O thread, Answer::echo therefore answers before the end handler has run.
  void async_end_body(end_handler_type handler) override {
    boost::asio::post(io_, [handler] { handler(boost::system::error_code()); });
    broker_->ended(handler_, body_);
  }

  void cancel() override { broker_->record_cancel(true); }
  void cancel_waiting() override { broker_->record_waiting_cancel(); }

  bool wants_record() const noexcept override { return broker_->want_records; }
  // Copies only what is known at the opening; the other fields of the record keep their initial
  // values. The opening flag tells it apart from the record that exchange_ended() keeps later.
  void exchange_began(rb::RequestOpening&& opening) noexcept override {
    rb::ExchangeRecord record;
    record.method = std::move(opening.method);
    record.target = std::move(opening.target);
    record.peer = std::move(opening.peer);
    record.first_byte = opening.first_byte;
    broker_->keep_record(std::move(record), true, true);
  }
  void exchange_ended(rb::ExchangeRecord&& record) noexcept override {
    broker_->keep_record(std::move(record), true, false);
  }

 private:
  boost::asio::io_service& io_;
  boost::intrusive_ptr<FakeBroker> broker_;
  rb::response_handler_type handler_;
  std::string body_;
};

boost::intrusive_ptr<rb::Response> text_response(boost::asio::io_service& io, const std::string& text) {
  auto buf = std::make_unique<boost::asio::streambuf>();
  std::ostream(buf.get()) << text;
  return new rb::BufferedResponse(io, boost::none, std::move(buf));
}

// Builds the whole body in memory. prepare() gives one contiguous area to write to, and only
// commit() makes those bytes readable; without it the body would be empty. The byte at offset 27
// is 'b', as 27 % 26 is 1.
boost::intrusive_ptr<rb::Response> sized_response(boost::asio::io_service& io, std::size_t size) {
  auto buf = std::make_unique<boost::asio::streambuf>();
  char* bytes = static_cast<char*>(buf->prepare(size).data());
  for (std::size_t i = 0; i < size; ++i) bytes[i] = answer_byte(i);
  buf->commit(size);
  return new rb::BufferedResponse(io, boost::none, std::move(buf));
}

}  // namespace

// Joins the threads of Answer::echo_from_thread; destroying a std::thread that is still joinable
// would end the process.
FakeBroker::~FakeBroker() {
  for (auto& t : threads_) t.join();
}

// The switches are tried in a fixed order and the first that applies wins: component not found,
// throw_code with a number, with a reason, alone, then handler_code. The call is recorded before
// them, so calls() also lists refused requests.
void FakeBroker::start_request_impl(const fl::ustring& component, const std::string& function,
                                    const orv::service::work_id_type& work_id, std::size_t length,
                                    const std::string& content_type, const rb::request_handler_type& handler) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({component, function, length, content_type, work_id.value});
  }
  if (throw_component_not_found) BOOST_THROW_EXCEPTION(rb::ComponentNotFound());
  if (throw_code && refused_number) {
    // enable_error_info gives the system_error a boost::exception base, which the << operator
    // needs to attach the number and the reason. The reason is attached in this branch even when
    // it is empty.
    BOOST_THROW_EXCEPTION(boost::enable_error_info(boost::system::system_error(*throw_code))
                          << rb::request_number(*refused_number) << rb::error_reason(reason));
  }
  if (throw_code && !reason.empty()) {
    BOOST_THROW_EXCEPTION(boost::enable_error_info(boost::system::system_error(*throw_code))
                          << rb::error_reason(reason));
  }
  if (throw_code) BOOST_THROW_EXCEPTION(boost::system::system_error(*throw_code));
  if (handler_code) {
    handler(*handler_code, {});
    return;
  }
  // The factory may be kept and run after this call returns, so it holds a reference to the
  // broker. io_service_ is dereferenced only when the factory runs, and must be set by then.
  boost::intrusive_ptr<FakeBroker> self(this);
  handler(boost::system::error_code(), [self](const rb::response_handler_type& on_response) {
    return boost::intrusive_ptr<rb::Request>(new FakeRequest(*self->io_service_, self, on_response));
  });
}

// Notes the question before any throw, so asked_busy() also shows refused ones. With busy_from at
// 1000, a body of 999 bytes gives none and one of 1000 gives a reason.
boost::optional<std::string> FakeBroker::get_busy_reason(const std::string& component, const std::string& function,
                                                         std::size_t body_bytes) const {
  {
    std::lock_guard lock(asked_mutex_);
    asked_busy_ = {component, function};
  }
  if (refuse_code && !reason.empty()) {
    BOOST_THROW_EXCEPTION(boost::enable_error_info(boost::system::system_error(*refuse_code))
                          << rb::error_reason(reason));
  }
  if (refuse_code) BOOST_THROW_EXCEPTION(boost::system::system_error(*refuse_code));
  if (body_bytes < busy_from) return boost::none;
  return std::to_string(body_bytes) + " bytes reach the test's bound";
}

std::pair<std::string, std::string> FakeBroker::asked_busy() {
  std::lock_guard lock(asked_mutex_);
  return asked_busy_;
}

// This and the getters below return copies made under the lock, so a test can look at them while
// the I/O thread goes on recording.
std::vector<BrokerCall> FakeBroker::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::size_t> FakeBroker::chunk_sizes() {
  std::lock_guard lock(mutex_);
  return chunk_sizes_;
}
// The chunks of all requests to this broker, joined in the order they came; the echo answers use
// the request's own body_ instead.
std::string FakeBroker::body() {
  std::lock_guard lock(mutex_);
  return body_;
}
std::vector<FakeBroker::KeptRecord> FakeBroker::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

void FakeBroker::keep_record(rb::ExchangeRecord&& record, bool by_request, bool opening) {
  std::lock_guard lock(mutex_);
  records_.push_back({std::move(record), by_request, opening});
}

int FakeBroker::cancels() {
  std::lock_guard lock(mutex_);
  return cancels_;
}

int FakeBroker::waiting_cancels() {
  std::lock_guard lock(mutex_);
  return waiting_cancels_;
}

void FakeBroker::record_chunk(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  chunk_sizes_.push_back(bytes.size());
  body_ += bytes;
}

// Runs on the thread that ended the body. The response handlers are called without mutex_ held,
// since a handler that came back to the broker would deadlock on it.
void FakeBroker::ended(const rb::response_handler_type& handler, std::string body) {
  switch (answer) {
    case Answer::echo: handler(boost::system::error_code(), text_response(*io_service_, "echo:" + body)); break;
    case Answer::echo_from_thread: {
      std::lock_guard lock(mutex_);
      // The thread works on its own copies of the handler and the body, as both parameters may be
      // gone before it runs. The lock covers threads_ only.
      threads_.emplace_back([handler, body, io = io_service_] {
        handler(boost::system::error_code(), text_response(*io, "echo:" + body));
      });
      break;
    }
    case Answer::error:
      handler(answer_error, reason.empty() ? nullptr : new rb::ErrorReason(reason));
      break;
    case Answer::sized: handler(boost::system::error_code(), sized_response(*io_service_, answer_bytes)); break;
    case Answer::hold:
    case Answer::never: {
      bool answer_now = false;
      {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that record_cancel() takes: a cancel either came first and
        // is counted here, or comes later and finds the handler in held_. The count belongs to the
        // broker, so a cancel of an earlier request also makes this one answer at once.
        answer_now = answer == Answer::hold && cancels_ > 0;  // cancelled before its body ended
        // There is room for one handler: a second held request replaces the first.
        if (!answer_now) held_ = handler;
      }
      if (answer_now) handler(boost::system::error_code(), text_response(*io_service_, "cancelled"));
      break;
    }
  }
  // Set after the handler is stored, so a test that waits for this event can call release() and
  // find the held request. With echo_from_thread the answer may still be on its way.
  body_ended.set();
}

void FakeBroker::record_cancel(bool) {
  rb::response_handler_type handler;
  {
    std::lock_guard lock(mutex_);
    ++cancels_;
    // Swapping with an empty handler clears held_, so a later cancel or release() finds nothing
    // and the request is answered once.
    if (answer == Answer::hold) std::swap(handler, held_);
  }
  if (handler) handler(boost::system::error_code(), text_response(*io_service_, "cancelled"));
  cancelled.set();
}

// Without held_waits the call is only counted. ended() looks at cancels_ alone, so a waiting
// cancel that comes before the body has ended does not answer the request later.
void FakeBroker::record_waiting_cancel() {
  rb::response_handler_type handler;
  {
    std::lock_guard lock(mutex_);
    ++waiting_cancels_;
    if (answer == Answer::hold && held_waits) std::swap(handler, held_);
  }
  if (handler) handler(boost::system::error_code(), text_response(*io_service_, "cancelled while waiting"));
  waiting_cancel_asked.set();
}

// Answers on the caller's thread, in whatever mode the handler was stored, and does nothing when
// none is held.
void FakeBroker::release() {
  rb::response_handler_type handler;
  {
    std::lock_guard lock(mutex_);
    std::swap(handler, held_);
  }
  if (handler) handler(boost::system::error_code(), text_response(*io_service_, "released"));
}

TestServer::TestServer(boost::intrusive_ptr<FakeBroker> broker, orv::config::HttpSettings settings, bool cors,
                       std::shared_ptr<orv::logging::logger> logger)
    : work_(boost::asio::make_work_guard(io_service_)),
      context_(io_service_, orv::logging::logger(), "framework-test"),
      broker_(std::move(broker)) {
  broker_->io_service_ = &io_service_;
  if (cors) {
    orv::master::CorsSettings s;
    s.allow_any_origin(true);
    environment_.cors_settings(s);
  }
  environment_.logger(logger ? logger : std::make_shared<orv::logging::logger>());
  auto service = orv::master::make_http_service(
      settings, boost::none, environment_, json::Value(), context_, broker_,
      [](const boost::optional<std::string>&, const fl::ustring&) { return true; }, [] { return true; },
      orv::master::front_end::request_forwarding_policy::serve_locally);
  // Read after make_http_service has run, since the port is picked when the service binds, and
  // before the I/O thread starts.
  port_ = *environment_.http_port();
  thread_ = std::thread([this] { io_service_.run(); });
  service->start([this](const boost::system::error_code& ec, const orv::master::HttpService::continue_type& go_on,
                        const orv::master::HttpService::stop_type& stop) {
    if (ec) return;
    stop_ = stop;
    go_on([this](const boost::system::error_code&) { stopped_.set(); },
          orv::service::detail::permanent_connection_t{});
    // Set last, so that stop_ is in place, and visible to the constructing thread, once the wait
    // below sees the event.
    started_.set();
  });
  started_.wait();
}

// Posts the stop function so that it runs on the I/O thread. The flag keeps a second call, such as
// the destructor's after an explicit stop(), from posting again; that call passes the wait at once
// because the event stays set.
void TestServer::stop() {
  if (!stop_called_) {
    stop_called_ = true;
    boost::asio::post(io_service_, [this] { stop_(); });
  }
  stopped_.wait();
}

// The order matters: the work guard keeps run() from returning, so joining before it is reset
// would wait forever.
TestServer::~TestServer() {
  stop();
  work_.reset();
  thread_.join();
}

Trickled trickle(std::uint16_t port, const std::string& head, const std::string& rest, std::size_t step,
                 std::chrono::milliseconds interval, std::chrono::milliseconds give_up) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_service io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(boost::asio::ip::tcp::no_delay(true));
  Trickled result;
  const Clock::time_point began = Clock::now();
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(head), ec);
  Clock::time_point next_step = began;
  while (!ec && Clock::now() - began < give_up) {
    if (result.sent < rest.size() && Clock::now() >= next_step) {
      // The last step may be shorter: 10 bytes in steps of 4 go out as 4, 4 and 2.
      const std::size_t n = std::min(step, rest.size() - result.sent);
      boost::asio::write(socket, boost::asio::buffer(rest.data() + result.sent, n), ec);
      if (ec) break;
      result.sent += n;
      // Counts from the planned time, not from now, so a late step does not delay the ones after
      // it. At 100 ms intervals, a second step sent at 130 ms still leaves the third due at 200
      // ms.
      next_step += interval;
    }
    // Waits for the next step (the pace of the client) or for the server.
    const auto until = result.sent < rest.size() ? next_step : began + give_up;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd fd{socket.native_handle(), POLLIN, 0};
    // The clamp to 0 matters because poll() takes a negative timeout as no limit. A timeout or an
    // interrupted wait goes back to the loop's checks; a close by the peer counts as readable and
    // shows up in the read below.
    if (::poll(&fd, 1, static_cast<int>(std::max<long long>(wait, 0))) <= 0) continue;
    char chunk[4096];
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    result.received.append(chunk, n);
  }
  // A close can show in a write as well as in a read, hence the reset and broken pipe beside the
  // end of stream. Running into give_up leaves ec clear and the flag false.
  result.closed_by_server = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
                            ec == boost::asio::error::broken_pipe;
  result.took = Clock::now() - began;
  return result;
}

PacedAnswer read_paced(std::uint16_t port, const PacedRead& how) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_service io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  // Before connect, so that the window offered from the start is small.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::asio::write(socket, boost::asio::buffer(std::string_view(
                                 "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")));

  constexpr std::size_t slice = 64 * 1024;
  std::vector<char> area(slice);
  // answer_byte repeats every 26 bytes: the body at offset o compares with
  // `expected` from o % 26 on.
  std::string expected(slice + 26, '\0');
  // The 26 extra bytes let a full slice be compared from any phase: at body offset 65536 the phase
  // is 16, and 16 + 65536 stays within the 65562 bytes.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = answer_byte(i);

  PacedAnswer result;
  std::string head;
  bool head_done = false;
  std::size_t received = 0;
  bool stopped = false;
  const Clock::time_point began = Clock::now();
  Clock::time_point pace_from = began;
  while (!result.complete) {
    // The pace of a slow client, not a wait for the server.
    if (!stopped && received >= how.stop_after) {
      stopped = true;
      std::this_thread::sleep_for(how.stop_for);
      // Moves the schedule along with the stop; otherwise the client would read faster afterwards
      // to catch up.
      pace_from += how.stop_for;
    }
    if (how.bytes_per_second > 0) {
      // The due time follows from the total received, so small delays do not add up. At 32 MiB/s,
      // 64 MiB are due 2 s after pace_from, and a 100 MiB answer takes about 3.1 s.
      std::this_thread::sleep_until(
          pace_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          static_cast<double>(received) / static_cast<double>(how.bytes_per_second))));
    }
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(area), ec);
    received += n;
    std::string_view bytes(area.data(), n);
    if (!head_done) {
      const std::size_t before = head.size();
      head.append(bytes);
      const std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        head_done = true;
        // The end of the head is an offset in all of `head`, while `bytes` is only this read. With
        // 100 bytes from before and a head of 150, the body starts at byte 50 here. Searching all
        // of `head` also finds a blank line split between two reads.
        bytes = bytes.substr(end + 4 - before);
        head.resize(end + 4);
        // The head alone, through Beast's parser; the body is counted and
        // checked here as it comes, never held.
        http::response_parser<http::empty_body> parser;
        // Beast checks Content-Length against the body limit as it parses the head, and its
        // default for responses is 8 MB, which a long answer exceeds.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code parse_error;
        parser.put(boost::asio::buffer(head), parse_error);
        if (!parse_error && parser.is_header_done()) {
          result.status = parser.get().result_int();
          // Without a Content-Length this is 0, and the answer then counts as complete as soon as
          // its head has come.
          result.content_length = parser.content_length().value_or(0);
        }
        if (how.head_read != nullptr) how.head_read->set();
      } else {
        bytes = {};
      }
    }
    if (!bytes.empty()) {
      if (std::memcmp(bytes.data(), expected.data() + result.body_bytes % 26, bytes.size()) != 0) {
        result.intact = false;
      }
      result.body_bytes += bytes.size();
    }
    result.complete = head_done && result.body_bytes >= result.content_length;
    // A complete answer ends the loop without another read, so closed_by_server tells of a close
    // that came before the end of the body.
    if (ec) {
      result.closed_by_server = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
      break;
    }
  }
  result.took = Clock::now() - began;
  return result;
}

}  // namespace orv::test
