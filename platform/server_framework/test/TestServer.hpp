// Test helpers for the HTTP service: a fake broker with error switches and a
// fake request, a server fixture on its own I/O thread bound to 127.0.0.1
// port 0, and two clients with a pace of their own (a slow writer and a
// paced reader of long answers); the ordinary client is
// kyzor/http_test/Connection.hpp.
#pragma once

#include "orv/master/make_http_service.hpp"
#include "orv/master/request_broker/BufferedResponse.hpp"
#include "orv/master/request_broker/ComponentNotFound.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"
#include "orv/service/detail/permanent_connection_t.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

// A one-shot event to wait on (no sleeps).
class Event {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // Waits at most 20 s (a guard against a hung test, not a timing).
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// How the fake request answers once its body has ended.
enum class Answer {
  echo,              // 200 with "echo:" + body, on the calling thread
  echo_from_thread,  // the same, from a thread of its own
  error,             // the response handler gets `answer_error`
  hold,              // nothing until cancel() (then 200 "cancelled"), cancel_waiting() while
                     // held_waits (then 200 "cancelled while waiting") or release()
  never,             // never (even on cancel)
  sized,             // 200 with `answer_bytes` bytes, answer_byte(i) at offset i
};

// The byte at `offset` in an Answer::sized body.
inline char answer_byte(std::size_t offset) { return static_cast<char>('a' + offset % 26); }

struct BrokerCall {
  std::u16string component;
  std::string function;
  std::size_t length;
  std::string content_type;
  std::uint64_t work_id;
};

class FakeBroker : public orv::master::request_broker::RequestBroker {
 public:
  ~FakeBroker() override;

  void start_request_impl(const fl::ustring& component, const std::string& function,
                          const orv::service::work_id_type& work_id, std::size_t length,
                          const std::string& content_type,
                          const orv::master::request_broker::request_handler_type& handler) override;
  std::size_t get_request_size_limit() const override { return size_limit; }
  std::string get_served_requests_text() const override { return served_text; }
  // Busy for every request whose body (so far) holds busy_from bytes or
  // more; refuses for good with refuse_code (and `reason`) when it is set.
  boost::optional<std::string> get_busy_reason(const std::string& component, const std::string& function,
                                               std::size_t body_bytes) const override;

  // Records of the exchanges: wanted while `want_records` (by the broker
  // and by its requests alike); kept in the order they came, each marked
  // with who received it and how (a request's opening, or an end).
  bool records_wanted() const override { return want_records; }
  void exchange_ended(orv::master::request_broker::ExchangeRecord&& record) override {
    keep_record(std::move(record), false, false);
  }
  struct KeptRecord {
    orv::master::request_broker::ExchangeRecord record;
    bool by_request;
    bool opening;
  };
  std::vector<KeptRecord> records();
  void keep_record(orv::master::request_broker::ExchangeRecord&& record, bool by_request, bool opening);

  // Switches, set before requests arrive.
  std::atomic<bool> want_records{false};
  boost::optional<std::uint64_t> refused_number;            // attached to throw_code
  boost::optional<boost::system::error_code> throw_code;    // thrown by start_request_impl
  std::atomic<bool> throw_component_not_found{false};
  boost::optional<boost::system::error_code> handler_code;  // given to the handler
  boost::optional<boost::system::error_code> receive_code;  // given to body handlers
  std::atomic<Answer> answer{Answer::echo};
  boost::system::error_code answer_error = orv::worker_protocol::error_code::unknown_error();
  // When not empty: the reason attached to throw_code, or handed over with
  // answer_error as an ErrorReason.
  std::string reason;
  // What get_served_requests_text() returns.
  std::string served_text;
  std::size_t size_limit = 1024 * 1024;
  std::size_t answer_bytes = 0;  // for Answer::sized
  // A held request waits behind other work: cancel_waiting() answers it.
  std::atomic<bool> held_waits{false};
  std::atomic<std::size_t> busy_from{std::numeric_limits<std::size_t>::max()};
  boost::optional<boost::system::error_code> refuse_code;  // thrown by get_busy_reason
  // The component and function get_busy_reason was last asked about.
  std::pair<std::string, std::string> asked_busy();

  // What arrived (guarded by mutex).
  std::vector<BrokerCall> calls();
  std::vector<std::size_t> chunk_sizes();
  std::string body();
  int cancels();
  int waiting_cancels();  // calls of cancel_waiting()
  // Set when a held request has ended its body / was cancelled / was asked
  // to cancel only if it waits.
  Event body_ended;
  Event cancelled;
  Event waiting_cancel_asked;
  // Answers a held request with 200 "released".
  void release();
  // The I/O service the fake requests post to and build answers on, for a
  // connection run without a TestServer (which sets its own).
  void serve_on(boost::asio::io_service& io_service) { io_service_ = &io_service; }

  // Used by the fake request.
  void record_chunk(const std::string& bytes);
  void ended(const orv::master::request_broker::response_handler_type& handler, std::string body);
  void record_cancel(bool answer_now);
  void record_waiting_cancel();

 private:
  std::mutex mutex_;
  std::vector<BrokerCall> calls_;
  std::vector<std::size_t> chunk_sizes_;
  std::string body_;
  int cancels_ = 0;
  int waiting_cancels_ = 0;
  orv::master::request_broker::response_handler_type held_;
  std::vector<std::thread> threads_;
  std::vector<KeptRecord> records_;
  boost::asio::io_service* io_service_ = nullptr;
  mutable std::mutex asked_mutex_;
  mutable std::pair<std::string, std::string> asked_busy_;  // guarded by asked_mutex_
  friend class TestServer;
};

// A running service on its own I/O thread; stopped by stop() or the
// destructor.
class TestServer {
 public:
  explicit TestServer(boost::intrusive_ptr<FakeBroker> broker, orv::config::HttpSettings settings = {},
                      bool cors = false, std::shared_ptr<orv::logging::logger> logger = nullptr);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  // Calls the stop function and waits for on_stopped.
  void stop();
  boost::asio::io_service& io_service() { return io_service_; }
  orv::master::ServerEnvironment& environment() { return environment_; }

 private:
  boost::asio::io_service io_service_;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work_;
  orv::service::io_service_context context_;
  orv::master::ServerEnvironment environment_;
  boost::intrusive_ptr<FakeBroker> broker_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  Event started_;
  Event stopped_;
  orv::master::HttpService::stop_type stop_;
  bool stop_called_ = false;
};

// A slow client: sends `head` at once, then `rest` `step` bytes at a time,
// one step per `interval`, and reads whatever comes, until the server closes
// the connection or `give_up` has passed since the start.
struct Trickled {
  bool closed_by_server = false;
  std::size_t sent = 0;  // bytes of `rest`
  std::string received;
  std::chrono::steady_clock::duration took{};
};
Trickled trickle(std::uint16_t port, const std::string& head, const std::string& rest, std::size_t step,
                 std::chrono::milliseconds interval, std::chrono::milliseconds give_up);

// How read_paced reads an answer: at `bytes_per_second` at most (0: as
// fast as it comes), stopping once for `stop_for` when `stop_after` bytes
// (head included) have come.
struct PacedRead {
  std::size_t bytes_per_second = 0;
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds stop_for{0};
  Event* head_read = nullptr;  // when given, set once the answer's head has come
};
struct PacedAnswer {
  unsigned status = 0;
  std::size_t content_length = 0;
  std::size_t body_bytes = 0;  // received
  bool complete = false;       // all of Content-Length came
  bool intact = true;          // each body byte received is answer_byte of its offset
  bool closed_by_server = false;
  std::chrono::steady_clock::duration took{};
};
// Sends an empty POST /c/f on a new connection with a small receive buffer,
// so that the answer cannot wait in socket buffers and the server's write
// keeps pace with the reading, and reads the answer as `how` says until
// the body is complete or the server closes.
PacedAnswer read_paced(std::uint16_t port, const PacedRead& how);

}  // namespace orv::test
