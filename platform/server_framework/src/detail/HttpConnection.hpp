// One client connection of the HTTP service (BasicHttpConnection over a
// stream; HttpConnection over the service's TCP socket), and the settings
// every connection of one service shares (ServiceConfig).
//
// The connection is a template on its stream so that tests can run it over
// an in-memory stream at no cost to the service's: its members are defined
// in HttpConnectionImpl.hpp and instantiated for the TCP socket in
// HttpConnection.cpp.
//
// Ownership: the ServiceCore holds each open connection by shared_ptr until
// the connection closes; a connection refers back to the core weakly and
// shares the immutable ServiceConfig.
// Threads: every handler runs on the io_service's one thread. Only the
// handlers given to the broker and its requests may be called from other
// threads: the response handlers given to request factories, the handlers
// of Request::async_receive_body (and of async_end_body, which does
// nothing), and the broker's request handler. They post to that thread; the
// body and request handlers, when called on it, go on there instead, at
// once or once the call into the request or the broker returns. A response
// handler also leaves its answer in the exchange's AnswerSlot, where a
// connection waiting briefly on that thread takes it up first.
#pragma once

#include "Deadline.hpp"
#include "HandlerMemory.hpp"
#include "HttpRules.hpp"
#include "LocalExchangeImpl.hpp"
#include "ReadArea.hpp"
#include "RequestParser.hpp"
#include "Transport.hpp"

#include "orv/config/HttpSettings.hpp"
#include "orv/logging/logger.hpp"
#include "orv/master/make_http_service.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"
#include "platform/thread/Spinner.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::master::detail {


// What every connection of one service reads; never changes after
// make_http_service.
struct ServiceConfig {
  orv::config::HttpSettings settings;
  boost::intrusive_ptr<request_broker::RequestBroker> broker;
  access_predicate_type access_allowed;
  readiness_predicate_type ready;
  std::shared_ptr<orv::logging::logger> logger;
  bool cors = false;
  HostPolicy host_policy;
  std::size_t body_limit = 0;
  std::vector<boost::asio::ip::address> trusted_proxies;  // HttpSettings::trusted_proxies
};

class ServiceCore;

// One client connection: reads requests one after the other (pipelined
// requests wait in the read buffer, so answers go out in order), hands
// call requests to the broker and writes the answers.
template <class Stream>
class BasicHttpConnection : public LocalExchangeTarget,
                            public std::enable_shared_from_this<BasicHttpConnection<Stream>> {
 public:
  BasicHttpConnection(Stream socket, std::shared_ptr<const ServiceConfig> config, std::weak_ptr<ServiceCore> core,
                      std::uint64_t id);
  ~BasicHttpConnection();
  BasicHttpConnection(const BasicHttpConnection&) = delete;
  BasicHttpConnection& operator=(const BasicHttpConnection&) = delete;

  void start();
  std::uint64_t id() const noexcept { return id_; }
  // The service stops: requests not yet received are dropped, the one in
  // flight is cancelled and answered, then the connection closes.
  void begin_stop();
  // The stop timeout nears its end: an unanswered request gets 503, then
  // close. An answer being written goes on.
  void force_stop();
  // Closes the socket at once. Idempotent.
  void close();
  // Closes the socket with a reset: what the client has not read yet is
  // dropped at once instead of being left to the system to deliver, and the
  // client learns at once that the connection is gone. For a client cut off
  // for being too slow. Idempotent.
  void abort();
  // Closes an idle connection to make room: ends the connection's sending
  // side at once and drops what the client still sends for a short while,
  // so that a request the client sent before it saw the end meets a clean
  // close rather than a reset. Calls ServiceCore::connection_closed at the
  // end, as close() does.
  void evict();
  // Where the connection stands in the order in which connections are
  // closed to make room at the connection limit (lower first); empty when it
  // must not be closed so. See HttpSettings::max_connections.
  struct EvictionRank {
    // 0: open long enough without a byte sent; 1: idle long enough since
    // its last answer; 2: a request or answer under way
    int tier;
    double value;  // tiers 0 and 1: minus the seconds idle; tier 2: bytes per second
    bool operator<(const EvictionRank& other) const {
      return tier != other.tier ? tier < other.tier : value < other.value;
    }
  };
  boost::optional<EvictionRank> eviction_rank(std::chrono::steady_clock::time_point now) const;
  // The bytes of the answer being written when it has not moved for
  // `stalled_for` or longer: the socket has taken no byte of it, and the
  // socket's send queue (sampled at each call; called again and again, it
  // sees a client that takes bytes out) has kept its size; 0 otherwise.
  std::size_t stalled_answer_bytes(std::chrono::steady_clock::time_point now, std::chrono::milliseconds stalled_for);

  // From the LocalExchange of `exchange`, on the I/O thread: its answer,
  // the head of its stream, and a flush of what its stream has queued.
  void on_local_answer(std::uint64_t exchange, const request_broker::LocalAnswer& local) override;
  void on_stream_begun(std::uint64_t exchange, const request_broker::LocalAnswer& head,
                       const request_broker::StreamHeartbeat& heartbeat) override;
  void flush_stream(std::uint64_t exchange) override;

 private:
  enum class state {
    reading_header,
    collecting_chunked,  // chunked body read in full before the broker is asked
    awaiting_broker,
    receiving_body,
    awaiting_response,
    writing,
    // After the client's end, with more of its requests in the buffer: the
    // next one waits until the client has acknowledged the answer, which a
    // client that closed (rather than half-closed) never does (its system
    // resets the connection instead).
    acknowledging,
    streaming,  // a local stream's body goes out as the broker writes it
    closing,  // answered with close: dropping what the client still sends
    closed,
  };

  // What the connection waits for the client to do, for the timeouts, the
  // minimum rates and the eviction rank.
  enum class phase {
    none,    // nothing timed (the service is busy with the request)
    idle,    // the first byte of a request
    header,  // the rest of the header block
    body,    // the body
    write,   // the client's reading of the answer
  };

  void new_exchange();
  // Starts timing `p`, with `bytes` already received in it.
  void begin_phase(phase p, std::uint64_t bytes = 0);
  // `bytes` more have come (or gone) in the current phase.
  void progress(std::uint64_t bytes);
  // Sets the deadline of the current phase.
  void arm_phase();
  void resume();
  void read_more(std::size_t size);
  // The size of the next read of a body: what is left of it, up to
  // body_read_size, at least header_read_size (what follows may come with it).
  std::size_t body_read_bytes() const;
  // Gives back what a connection waiting for its next request does not
  // need: large read areas and the storage of large strings.
  void release_idle_storage() noexcept;
  void on_read(const boost::system::error_code& ec, std::size_t bytes);
  void process_header();
  void on_header();
  void parse_chunked();
  void start_broker(std::size_t length);
  // A request the broker serves itself: its body is read whole, then the
  // broker gets a LocalExchange for it.
  void start_local();
  void serve_local();
  void write_stream(std::string bytes, bool counted);
  void on_broker_answer(std::uint64_t exchange, const boost::system::error_code& ec,
                        const request_broker::request_factory_type& factory);
  void send_continue_then_body();
  void on_continue_written(const boost::system::error_code& ec);
  template <class Work>
  void guarded(Work&& work) noexcept;
  // Hands the request the next piece of the body, from where it is: the
  // blocks of a collected chunked body, the bytes the parser has lent from
  // the read area, or its body string; parses more when none is there; ends
  // the body once it is complete.
  void deliver_body();
  boost::asio::const_buffer lent_body_piece();
  boost::asio::const_buffer body_string_piece();
  void hand_over_piece(boost::asio::const_buffer piece);
  void end_body();
  // Parses the body bytes read so far; false when the body must wait (for
  // a read) or has failed.
  bool parse_body();
  void on_body_taken(std::uint64_t exchange, const boost::system::error_code& ec);
  void on_response(std::uint64_t exchange, const boost::system::error_code& ec,
                   const boost::intrusive_ptr<request_broker::Response>& response);
  // Answers a call request whose body holds `body_bytes` (so far) before
  // its body is read: with the broker's definitive refusal, or 503 with
  // Retry-After when the broker or the answers held are at a bound; true
  // when it did.
  bool refused_as_busy(std::uint64_t body_bytes);
  // The client closed or reset the connection, or the socket failed: a
  // request under way is logged as cancelled, and the connection closes
  // (which cancels it).
  void client_gone();
  // The client ended its sending side (FIN) and may still read: nothing
  // more is read, and what it sent is served and answered. Work that waits
  // behind other work is cancelled (cancel_waiting); when the end comes
  // later than end_with_request_time after the request, the client has
  // given up, and the request is cancelled as for a reset. Either way the
  // answer the request ends with is written.
  void client_ended();
  // Once the client has ended its side, no read sees a reset: this waits
  // for the socket to fail instead, which ends the connection at once.
  void watch_for_reset();
  void cancel_waiting_request();
  // Enters acknowledging; check_acknowledged looks again and again, more
  // seldom each time, for at most the write timeout.
  void await_acknowledgment();
  void check_acknowledged();
  // The request log record of the exchange: method, target, `outcome`,
  // time, and who sent it (sender).
  void log_exchange(const std::string& outcome);
  // The exchange's record (see ExchangeRecord.hpp): how the request came,
  // for a request just made; the whole of it once the exchange is over,
  // for `request`, or for the broker when there is none. Call only when
  // the one it goes to wants it.
  request_broker::RequestOpening opening();
  void hand_over_record(request_broker::ExchangeRecord::Ending ending, unsigned status, std::size_t answer_bytes,
                        const boost::intrusive_ptr<request_broker::Request>& request) noexcept;
  // Who sent the request, for a record's message: the peer address, and
  // from a trusted proxy the request's X-Forwarded-For and X-Request-Id
  // ("from 127.0.0.1:5000 for "203.0.113.9", request id "abc""); also as
  // the attributes "peer", "x_forwarded_for" and "x_request_id" when
  // `attributes` is given.
  std::string sender(orv::logging::logger_attribute_map_type* attributes) const;
  // Refuses the request for the framing failure `ec` (its status and
  // leading line), with `reason` on the lines after it, and closes after.
  void fail(const boost::system::error_code& ec, const std::string& reason = {});
  // Answers the error code's status and leading line, with `reason` on
  // the lines after it.
  void answer_error(const boost::system::error_code& ec, std::string_view reason = {});
  // The service's own refusal: logs it at warning severity, then answers
  // `status` with `first_line` and `reason` (see error_body).
  void refuse(unsigned status, const std::string& first_line, const std::string& reason = {},
              std::string extra_headers = {});
  void log_refusal(std::string_view first_line, std::string_view reason);
  // Makes the answer (once per exchange) and writes it, or leaves it for
  // write_answer while the interim 100 line is going out.
  void answer(unsigned status, std::string_view content_type, std::string body,
              boost::intrusive_ptr<request_broker::Response> response, std::string extra_headers = {});
  // Writes the answer that answer() has made.
  void write_answer();
  // Writes all of `buffers`, then calls `handler`. The write timeout counts
  // from the last progress: as long as the socket keeps taking bytes, a
  // slow reader is not cut off however long the whole write takes. The
  // handler holds the connection alive.
  template <class Buffers, class Handler>
  void write_out(const Buffers& buffers, Handler&& handler);
  void on_written(const boost::system::error_code& ec);
  // Gives the bytes of the answer back to the core's count, once.
  void release_answer() noexcept;
  // The bytes of the body the client announced (by a Content-Length within
  // the body limit, and for a request with "Expect: 100-continue" only
  // once the interim line went out) that it has not sent yet; 0 when none
  // is due.
  std::uint64_t unsent_body() const;
  // After an answer with "Connection: close": ends the sending side, drops
  // what the client still sends (the unsent body, then for at most
  // linger_time and linger_bytes), then closes.
  void graceful_close();
  // The deadline has passed (see Deadline).
  friend class Deadline;
  void on_deadline();
  void on_timeout();
  void cancel_request();
  request_broker::response_handler_type make_response_handler(std::uint64_t exchange);
  // With the request handed over and this the service's only connection,
  // waits a little for the answer on this thread, so that a quick answer
  // goes out without the thread sleeping and being woken for it.
  void await_answer_briefly();

  boost::asio::io_service& io_service_;
  Stream socket_;
  Deadline deadline_;  // of the current phase, or of the linger after a close
  const std::shared_ptr<const ServiceConfig> config_;
  const std::weak_ptr<ServiceCore> core_;
  const std::uint64_t id_;
  // The client's address and port as the request log names it ("-" when
  // unknown), and whether it is a trusted proxy's; set by start().
  std::string peer_ = "-";
  bool peer_trusted_ = false;

  state state_ = state::reading_header;
  bool reading_ = false;         // a read is outstanding
  bool peer_eof_ = false;        // the client ended its sending side (client_ended)
  bool client_left_ = false;     // the client closed, reset or ended its side (client_gone)
  bool stopping_ = false;
  bool writing_continue_ = false;
  boost::beast::flat_buffer buffer_;  // received, not yet parsed
  ReadArea read_area_;                // target of the outstanding read
  std::size_t unparsed_read_ = 0;     // body bytes of the last read, left in read_area_
  ReadArea lent_area_;                // a former read area whose body bytes are lent to the request
  bool received_any_ = false;         // the client has sent a byte
  std::size_t discarded_ = 0;    // bytes dropped while closing
  std::uint64_t discard_rest_ = 0;   // of them, the unsent body (graceful_close)
  std::uint64_t discard_limit_ = 0;  // the most dropped before the connection closes
  std::size_t skipped_empty_lines_ = 0;  // bytes of the CRLFs before the request line
  std::chrono::steady_clock::time_point acknowledging_since_;
  std::chrono::milliseconds acknowledgment_poll_{0};  // until the next look

  // Timing of the current phase: when it began, the bytes so far, the last
  // progress. The rank measure spans a request's header and body (from the
  // first byte of the request), or an answer.
  phase phase_ = phase::idle;
  std::chrono::steady_clock::time_point phase_start_;
  std::uint64_t phase_bytes_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  std::chrono::steady_clock::time_point rank_start_;
  std::uint64_t rank_bytes_ = 0;
  std::size_t held_answer_bytes_ = 0;  // counted in the core's answer bytes
  // The socket's send queue as stalled_answer_bytes last saw it (unknown:
  // not yet during this answer), and when that call saw it change.
  static constexpr std::size_t unacknowledged_unknown = static_cast<std::size_t>(-1);
  std::size_t unacknowledged_seen_ = unacknowledged_unknown;
  std::chrono::steady_clock::time_point unacknowledged_moved_;
  std::chrono::steady_clock::time_point piece_handed_at_;  // of the piece the request is taking

  // The current exchange (one request and its answer).
  std::uint64_t exchange_ = 0;
  boost::optional<RequestParser> parser_;  // in place: a new one for each exchange
  bool answered_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_handed_over_ = false;  // async_end_body was called
  std::chrono::steady_clock::time_point body_ended_at_;  // when it was
  bool cancel_asked_ = false;      // cancel_request has cancelled the request
  bool receive_outstanding_ = false;
  std::string pending_body_;       // bytes lent to async_receive_body
  std::vector<boost::asio::const_buffer> receive_buffers_;  // the piece handed to async_receive_body
  bool calling_request_ = false;   // inside async_receive_body or cancel of request_
  bool own_answer_ = false;        // answering with what the request handed over
  // The broker's answer when it comes inside start_request_impl, for the
  // exchange broker_call_ (0: none).
  struct BrokerAnswer {
    boost::system::error_code ec;
    request_broker::request_factory_type factory;
  };
  std::uint64_t broker_call_ = 0;
  boost::optional<BrokerAnswer> broker_answer_;
  std::size_t body_bytes_ = 0;
  boost::optional<CallPath> call_;
  std::string content_type_;
  // The number the broker gave a request it refused (for the record).
  boost::optional<std::uint64_t> refused_number_;
  boost::intrusive_ptr<request_broker::Request> request_;
  bool local_ = false;  // the broker serves this request itself
  boost::intrusive_ptr<LocalExchangeImpl> local_exchange_;
  bool stream_writing_ = false;
  std::string stream_out_;  // the stream bytes being written
  std::string stream_heartbeat_;  // written when the stream is quiet (StreamHeartbeat)
  std::chrono::milliseconds stream_heartbeat_interval_{0};  // 0: no heartbeat
  std::chrono::steady_clock::time_point started_;
  // When the exchange's first byte came (its duration in the log counts
  // from there, not from the idle wait before it); unset until then.
  boost::optional<std::chrono::steady_clock::time_point> first_byte_;
  // What the exchange's broker and response handlers hold: the connection,
  // weakly, the exchange and the I/O service; and the answer as the
  // response handler received it, for await_answer_briefly (the handler
  // posts it as well).
  // A slot is taken up again by a later exchange once nothing else holds
  // it (take_answer_slot).
  struct AnswerSlot {
    AnswerSlot(std::weak_ptr<BasicHttpConnection> c, std::uint64_t e, boost::asio::io_service& i)
        : connection(std::move(c)), exchange(e), io(i) {}
    // For exchange `e`. Requires: nothing else holds the slot.
    void reset(std::uint64_t e) noexcept {
      exchange = e;
      called.store(false, std::memory_order_relaxed);
      ready.store(false, std::memory_order_relaxed);
      ec = {};
      response.reset();
    }
    const std::weak_ptr<BasicHttpConnection> connection;
    std::uint64_t exchange;
    boost::asio::io_service& io;
    std::atomic<bool> called{false};
    std::atomic<bool> ready{false};  // ec and response are set
    boost::system::error_code ec;
    boost::intrusive_ptr<request_broker::Response> response;
    HandlerMemory post_memory;  // for the response handler's post
  };
  template <class Here, class Later>
  static void run_here_or_post(const AnswerSlot& slot, Here&& here, Later later);
  // Makes answer_slot_ the current exchange's slot.
  void take_answer_slot();
  std::shared_ptr<AnswerSlot> answer_slot_;
  std::shared_ptr<AnswerSlot> spare_slot_;  // the previous exchange's
  // Spins for the answer while a CPU is free and recent answers came in
  // time (await_answer_briefly).
  platform::thread::Spinner answer_spinner_;

  // The answer being written.
  std::string response_head_;
  std::string response_text_;
  boost::intrusive_ptr<request_broker::Response> response_;
  std::vector<boost::asio::const_buffer> write_buffers_;
  // The handler storage of the connection's read and of its write (one of
  // each is under way at a time).
  HandlerMemory read_memory_;
  HandlerMemory write_memory_;
};

// The service's connections, over TCP.
using HttpConnection = BasicHttpConnection<boost::asio::ip::tcp::socket>;
extern template class BasicHttpConnection<boost::asio::ip::tcp::socket>;

}  // namespace orv::master::detail
