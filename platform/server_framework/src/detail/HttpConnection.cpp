#include "HttpConnection.hpp"
#include "HttpServiceImpl.hpp"
#include "ResponseHead.hpp"
#include "quoted.hpp"

#include "orv/i18n/ustring.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "platform/thread/Spinner.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <span>
#include <thread>
#include <utility>

namespace orv::master::detail {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t header_read_size = 16 * 1024;
constexpr std::size_t body_read_size = 256 * 1024;
// While a request waits for its answer the connection keeps reading, to see
// the client go away; it stops once this much is waiting in the buffer.
constexpr std::size_t watch_buffer_limit = 1024 * 1024;
// After an answer with "Connection: close" the connection drops what the
// client still sends, so that closing does not reset the connection before
// the client has read the answer; for at most this long and this much.
constexpr std::chrono::milliseconds linger_time{2000};
constexpr std::size_t linger_bytes = 1024 * 1024;
// A request or answer is ranked for eviction by its average rate only once
// it has gone on this long: before, its rate says nothing.
constexpr std::chrono::milliseconds rank_min_age{100};
// The byte count beyond which the minimum rate grants no more time (keeps
// the deadline arithmetic far from overflow).
constexpr std::uint64_t rate_bytes_cap = std::uint64_t{1} << 40;
// How long the only connection of the service waits on the I/O thread for
// the answer of a request it has handed over (see await_answer_briefly).
constexpr std::chrono::microseconds answer_spin_time{50};

// A parser's string for the body bytes that come with a header block keeps
// its storage for the next exchange up to this size.
constexpr std::size_t kept_body_capacity = 4096;

// The reason attached to a thrown refusal; empty when there is none.
std::string reason_of(const boost::system::system_error& e) {
  const std::string* reason = boost::get_error_info<request_broker::error_reason>(e);
  return reason != nullptr ? *reason : std::string();
}

// The reason handed over with an error code (at most its first MiB: the
// answer shows less, and says how much it left out); empty when there is
// none.
std::string reason_of(const request_broker::Response* response) {
  constexpr std::size_t most = std::size_t{1} << 20;
  std::string text;
  if (response == nullptr) return text;
  for (const auto& piece : response->body()) {
    text.append(static_cast<const char*>(piece.data()), std::min(most - text.size(), piece.size()));
    if (text.size() == most) break;
  }
  return text;
}

std::string_view field_value(const RequestFields& fields, http::field name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServiceConfig> config,
                               std::weak_ptr<ServiceCore> core, std::uint64_t id)
    : io_service_(static_cast<boost::asio::io_service&>(socket.get_executor().context())),
      socket_(std::move(socket)),
      deadline_(io_service_),
      config_(std::move(config)),
      core_(std::move(core)),
      id_(id),
      answer_spinner_(answer_spin_time) {
  buffer_.reserve(header_read_size);
}

HttpConnection::~HttpConnection() {
  if (held_answer_bytes_ == 0) return;
  if (auto core = core_.lock()) core->release_answer_bytes(held_answer_bytes_);
}

void HttpConnection::start() {
  guarded([&] {
    error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    new_exchange();
    resume();
  });
}

void HttpConnection::new_exchange() {
  ++exchange_;
  state_ = state::reading_header;
  // The body bytes that come with a header block go to the parser's string;
  // a small one's storage is kept from one exchange to the next.
  std::string body_storage;
  if (parser_ && parser_->body().capacity() <= kept_body_capacity) {
    body_storage = std::move(parser_->body());
    body_storage.clear();
  }
  parser_.emplace(config_->settings.max_target_bytes, config_->settings.max_chunk_extension_bytes);
  parser_->body() = std::move(body_storage);
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(config_->settings.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(static_cast<std::uint64_t>(config_->body_limit));
  answered_ = false;
  keep_alive_ = true;
  head_request_ = false;
  expect_continue_ = false;
  continue_sent_ = false;
  body_handed_over_ = false;
  receive_outstanding_ = false;
  pending_body_.clear();
  unparsed_read_ = 0;
  body_bytes_ = 0;
  call_.reset();
  content_type_.clear();
  request_.reset();
  if (local_exchange_) local_exchange_->mark_ended();
  local_exchange_.reset();
  local_ = false;
  if (answer_slot_) spare_slot_ = std::move(answer_slot_);
  started_ = std::chrono::steady_clock::now();
  first_byte_.reset();
  if (buffer_.size() != 0) first_byte_ = started_;  // pipelined behind the last one
  // A pipelined request has begun already.
  if (buffer_.size() > 0) {
    begin_phase(phase::header, buffer_.size());
  } else {
    begin_phase(phase::idle);
  }
}

void HttpConnection::begin_phase(phase p, std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  phase_ = p;
  phase_start_ = last_progress_ = now;
  phase_bytes_ = bytes;
  if (p == phase::header || p == phase::write) {
    rank_start_ = now;
    rank_bytes_ = bytes;
  }
  arm_phase();
}

void HttpConnection::progress(std::uint64_t bytes) {
  rank_bytes_ += bytes;
  if (phase_ == phase::none || phase_ == phase::idle) return;
  if (bytes > 0) {
    phase_bytes_ += bytes;
    last_progress_ = std::chrono::steady_clock::now();
  }
  arm_phase();
}

void HttpConnection::arm_phase() {
  const orv::config::HttpSettings& s = config_->settings;
  // The time the bytes so far earn at the minimum rate: once it has passed
  // (and the grace), the average is below the minimum.
  const std::uint64_t earned_us = std::min(phase_bytes_, rate_bytes_cap) * 1000000 / s.min_bytes_per_second;
  const auto by_rate = phase_start_ + std::max<std::chrono::steady_clock::duration>(
                                          s.min_rate_grace, std::chrono::microseconds(earned_us));
  switch (phase_) {
    case phase::none: deadline_.disarm(); break;
    case phase::idle: deadline_.arm_at(phase_start_ + s.header_timeout, *this); break;
    case phase::header: deadline_.arm_at(std::min(phase_start_ + s.header_timeout, by_rate), *this); break;
    case phase::body: deadline_.arm_at(std::min(last_progress_ + s.body_timeout, by_rate), *this); break;
    case phase::write: deadline_.arm_at(std::min(last_progress_ + s.write_timeout, by_rate), *this); break;
  }
}

// A handler of the exchange of `slot`, called on any thread, goes on with
// `here` on the connection when called on its thread and `here` takes it
// (returns true); otherwise `later` is posted to that thread. Either way
// nothing runs once the connection is gone.
template <class Here, class Later>
void HttpConnection::run_here_or_post(const AnswerSlot& slot, Here&& here, Later later) {
  if (slot.io.get_executor().running_in_this_thread()) {
    if (const auto self = slot.connection.lock()) {
      if (here(*self)) return;
    }
  }
  boost::asio::post(slot.io, [weak = slot.connection, later = std::move(later)] {
    if (const auto self = weak.lock()) self->guarded([&] { later(*self); });
  });
}

// Runs one handler's work; an exception (for example std::bad_alloc) closes
// the connection instead of leaving into the io_service.
template <class Work>
void HttpConnection::guarded(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    try {
      close();
    } catch (...) {
    }
  }
}

template <class Buffers, class Handler>
void HttpConnection::write_out(const Buffers& buffers, Handler&& handler) {
  // The completion condition runs before the first write and after each
  // write the socket took bytes of (asio writes at most 64 KiB at a time),
  // with the bytes written so far; each time it moves the deadline on, which
  // costs no timer operation (see Deadline). It may use `this`: the handler in
  // the same operation holds the connection.
  boost::asio::async_write(
      socket_, buffers,
      [this](const error_code& ec, std::size_t transferred) -> std::size_t {
        if (ec || state_ == state::closed) return 0;
        guarded([&] {
          if (phase_ == phase::write) {
            progress(transferred - phase_bytes_);
          } else {
            deadline_.arm(config_->settings.write_timeout, *this);
          }
        });
        return state_ == state::closed ? 0 : boost::asio::transfer_all()(ec, 0);
      },
      with_memory(write_memory_, std::forward<Handler>(handler)));
}

// Continues with whatever the state needs after new bytes arrived (or at the
// start of an exchange).
void HttpConnection::resume() {
  switch (state_) {
    case state::reading_header: process_header(); break;
    case state::collecting_chunked: parse_chunked(); break;
    case state::receiving_body: deliver_body(); break;
    case state::awaiting_broker:
    case state::awaiting_response:
      // Watch the socket, so a client that goes away is noticed.
      if (!peer_eof_ && buffer_.size() < watch_buffer_limit) read_more(header_read_size);
      break;
    case state::closing:
    case state::streaming: read_more(header_read_size); break;
    case state::writing:
    case state::closed: break;
  }
}

// Reads go to their own area and are appended to buffer_ when they
// complete, so that buffer_ may be parsed and consumed while a read (one
// that watches for the client going away) is outstanding.
void HttpConnection::read_more(std::size_t size) {
  if (reading_ || state_ == state::closed || peer_eof_) return;
  reading_ = true;
  if (read_area_.size() < size) read_area_.resize(size);
  socket_.async_read_some(boost::asio::buffer(read_area_.data(), size),
                          with_memory(read_memory_, [self = shared_from_this()](const error_code& ec, std::size_t bytes) {
                            self->guarded([&] { self->on_read(ec, bytes); });
                          }));
}

void HttpConnection::on_read(const error_code& ec, std::size_t bytes) {
  reading_ = false;
  if (state_ == state::closed) return;
  if (state_ == state::streaming) {
    // Nothing more is read from a stream's client; its going away ends
    // the stream.
    if (ec) {
      close();
    } else {
      read_more(header_read_size);
    }
    return;
  }
  if (state_ == state::closing) {
    discarded_ += bytes;
    if (ec || discarded_ > linger_bytes) {
      close();
      return;
    }
    read_more(header_read_size);
    return;
  }
  if (bytes > 0) {
    if (!first_byte_) first_byte_ = std::chrono::steady_clock::now();
    if (state_ == state::receiving_body && buffer_.size() == 0 && !receive_outstanding_) {
      // Body bytes are parsed where they were read (deliver_body), not
      // copied into the buffer first.
      unparsed_read_ = bytes;
    } else {
      const auto space = buffer_.prepare(bytes);
      std::memcpy(space.data(), read_area_.data(), bytes);
      buffer_.commit(bytes);
    }
  }
  if (ec) {
    // The end of the client's sending side looks the same as a close from
    // here, so either one means the client is gone. Only an answer already
    // going out is finished.
    if (ec == boost::asio::error::eof && state_ == state::writing) {
      peer_eof_ = true;
      return;
    }
    client_gone();
    return;
  }
  if (bytes > 0) {
    if (state_ == state::reading_header && phase_ == phase::idle) {
      begin_phase(phase::header, buffer_.size());
    } else if (state_ == state::reading_header || state_ == state::awaiting_broker ||
               state_ == state::collecting_chunked || state_ == state::receiving_body) {
      progress(bytes);  // of the request
    }
  }
  resume();
}

void HttpConnection::process_header() {
  if (buffer_.size() == 0) {
    if (peer_eof_ || stopping_) {
      close();
      return;
    }
    read_more(header_read_size);
    return;
  }
  const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const auto end = find_header_end(bytes.substr(0, config_->settings.max_header_bytes + 4));
  if (has_bare_line_feed(bytes.substr(0, end ? *end : std::min(bytes.size(), config_->settings.max_header_bytes)))) {
    fail(http_error::bare_line_feed);
    return;
  }
  if (!end) {
    if (bytes.size() > config_->settings.max_header_bytes) {
      fail(http::error::header_limit);
    } else if (peer_eof_) {
      close();
    } else {
      read_more(header_read_size);
    }
    return;
  }
  if (has_folded_line(bytes.substr(0, *end))) {
    fail(http_error::folded_header);
    return;
  }
  error_code ec;
  const std::size_t used = parser_->put(boost::asio::const_buffer(bytes.data(), *end), ec);
  buffer_.consume(used);
  if (ec) {
    fail(ec);
    return;
  }
  if (!parser_->is_header_done()) {
    fail(http::error::partial_message);
    return;
  }
  on_header();
}

void HttpConnection::on_header() {
  begin_phase(phase::none);
  const RequestParser& p = *parser_;
  keep_alive_ = p.keep_alive();
  head_request_ = p.method() == http::verb::head;
  const RequestFields& fields = p.fields();

  if (!config_->host_policy.allows(field_value(fields, http::field::host))) {
    refuse(403, "forbidden: this Host is not served here");
    return;
  }
  if (config_->broker->takes_local_request(p.method_string(), p.target())) {
    start_local();
    return;
  }
  call_ = parse_call_path(p.target());
  if (!call_) {
    refuse(404, "not_found: no such path",
           not_a_call_path_reason(p.target(), config_->broker->get_served_requests_text()));
    return;
  }
  if (p.method() == http::verb::options && config_->cors) {
    std::string requested(field_value(fields, http::field::access_control_request_headers));
    if (requested.empty()) requested = "Content-Type";
    answer(204, "", "", nullptr,
           "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: " + requested +
               "\r\nAccess-Control-Max-Age: 600\r\n");
    return;
  }
  if (p.method() != http::verb::post) {
    refuse(405, "method_not_allowed: call paths take POST",
           method_not_allowed_reason(p.method_string(), config_->broker->get_served_requests_text()),
           config_->cors ? "Allow: POST, OPTIONS\r\n" : "Allow: POST\r\n");
    return;
  }
  if (config_->ready && !config_->ready()) {
    refuse(503, "unavailable: the service does not take requests now");
    return;
  }
  const std::string_view origin = field_value(fields, http::field::origin);
  if (config_->access_allowed) {
    const boost::optional<std::string> origin_value =
        fields.find(http::field::origin) == fields.end() ? boost::none : boost::optional<std::string>(std::string(origin));
    if (!config_->access_allowed(origin_value, orv::i18n::utf8_to_ustring(call_->component))) {
      refuse(403, "forbidden: access to this component is not allowed");
      return;
    }
  }
  content_type_.assign(field_value(fields, http::field::content_type));
  expect_continue_ = boost::beast::iequals(fields[http::field::expect], "100-continue");
  if (p.chunked()) {
    if (refused_as_busy(0)) return;
    state_ = state::collecting_chunked;
    if (expect_continue_) {
      send_continue_then_body();
    } else {
      begin_phase(phase::body, buffer_.size());
      parse_chunked();
    }
    return;
  }
  const std::uint64_t length = p.content_length().value_or(0);
  if (length > config_->body_limit) {
    refuse(413, "payload_too_large: the body exceeds the size limit");
    return;
  }
  if (refused_as_busy(length)) return;
  start_broker(static_cast<std::size_t>(length));
}

void HttpConnection::parse_chunked() {
  while (!parser_->is_done()) {
    if (buffer_.size() == 0) {
      if (peer_eof_) {
        close();
        return;
      }
      read_more(body_read_size);
      return;
    }
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (used > 0 && refused_as_busy(parser_->chunks().size())) return;
    if (ec == http::error::need_more) {
      if (used == 0) {
        // The chunk header is not complete: read more.
        if (peer_eof_) {
          close();
          return;
        }
        read_more(body_read_size);
        return;
      }
      continue;
    }
    if (ec) {
      fail(ec);
      return;
    }
  }
  begin_phase(phase::none);
  if (local_) {
    serve_local();
  } else {
    start_broker(parser_->chunks().size());
  }
}

void HttpConnection::start_local() {
  local_ = true;
  const RequestParser& p = *parser_;
  if (p.content_length().value_or(0) > request_broker::max_local_body_bytes) {
    refuse(413, "payload_too_large: the body exceeds the size limit");
    return;
  }
  parser_->body_limit(request_broker::max_local_body_bytes);
  expect_continue_ = boost::beast::iequals(p.fields()[http::field::expect], "100-continue");
  state_ = state::collecting_chunked;
  deadline_.arm(config_->settings.body_timeout, *this);
  if (expect_continue_ && !parser_->is_done()) {
    send_continue_then_body();
  } else {
    parse_chunked();
  }
}

void HttpConnection::serve_local() {
  state_ = state::awaiting_response;
  request_broker::LocalRequest request;
  request.method = parser_->method_string();
  request.target = parser_->target();
  for (const auto& field : parser_->fields()) {
    request.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(parser_->body());
  for (; !parser_->chunks().empty(); parser_->chunks().pop_front()) {
    const boost::asio::const_buffer piece = parser_->chunks().front();
    request.body.append(static_cast<const char*>(piece.data()), piece.size());
  }
  local_exchange_ = new LocalExchangeImpl(io_service_, shared_from_this(), exchange_, std::move(request));
  const boost::intrusive_ptr<LocalExchangeImpl> exchange = local_exchange_;
  try {
    config_->broker->serve_local_request(exchange);
  } catch (...) {
    const ErrorAnswer a = answer_for(orv::worker_protocol::error_code::unknown_error());
    exchange->answer({a.status, "text/plain", error_body(a.body, {}), {}});
  }
  // Watch for a client that goes away meanwhile.
  if (state_ == state::awaiting_response) resume();
}

void HttpConnection::on_local_answer(std::uint64_t exchange, const request_broker::LocalAnswer& local) {
  guarded([&] {
    if (exchange != exchange_ || !local_ || state_ != state::awaiting_response || answered_) return;
    answer(local.status, local.content_type, local.body, nullptr, local.extra_headers);
  });
}

void HttpConnection::on_stream_begun(std::uint64_t exchange, const request_broker::LocalAnswer& head) {
  guarded([&] {
    if (exchange != exchange_ || !local_ || state_ != state::awaiting_response || answered_) return;
    answered_ = true;
    keep_alive_ = false;
    state_ = state::streaming;
    ResponseHead stream_head;
    stream_head.status = head.status;
    stream_head.content_type = head.content_type;
    stream_head.keep_alive = false;
    stream_head.extra_headers = head.extra_headers;
    std::string text;
    build_response_head(stream_head, text);
    write_stream(std::move(text), false);
    resume();
  });
}

void HttpConnection::flush_stream(std::uint64_t exchange) {
  guarded([&] {
    if (exchange != exchange_ || state_ != state::streaming || stream_writing_ || !local_exchange_) return;
    std::string bytes = local_exchange_->take_queued();
    if (!bytes.empty()) {
      write_stream(std::move(bytes), true);
    } else if (local_exchange_->end_requested()) {
      local_exchange_->mark_ended();
      graceful_close();
    }
  });
}

// Writes `bytes` of a stream (its head when not `counted` among the
// exchange's queued bytes), then flushes what was queued meanwhile.
void HttpConnection::write_stream(std::string bytes, bool counted) {
  stream_writing_ = true;
  stream_out_ = std::move(bytes);
  write_out(boost::asio::buffer(stream_out_), [self = shared_from_this(), counted](const error_code& ec, std::size_t) {
    self->guarded([&] {
      self->stream_writing_ = false;
      if (self->state_ != state::streaming) return;
      self->deadline_.disarm();
      if (counted && self->local_exchange_) self->local_exchange_->written(self->stream_out_.size());
      self->stream_out_.clear();
      if (ec) {
        self->close();
        return;
      }
      self->flush_stream(self->exchange_);
    });
  });
}

void HttpConnection::start_broker(std::size_t length) {
  state_ = state::awaiting_broker;
  body_bytes_ = length;
  const auto core = core_.lock();
  const orv::service::work_id_type work_id = core ? core->next_work_id() : orv::service::work_id_type{};
  const std::uint64_t exchange = exchange_;
  // One slot serves the exchange's handlers, which hold only it.
  take_answer_slot();
  request_broker::request_handler_type handler =
      [slot = answer_slot_](const error_code& ec, const request_broker::request_factory_type& factory) {
        const std::uint64_t exchange = slot->exchange;
        run_here_or_post(
            *slot,
            [&](HttpConnection& self) {
              // Answered inside start_request_impl: taken up when that returns.
              if (self.broker_call_ != exchange || self.broker_answer_) return false;
              self.broker_answer_.emplace(BrokerAnswer{ec, factory});
              return true;
            },
            [exchange, ec, factory](HttpConnection& self) { self.on_broker_answer(exchange, ec, factory); });
      };
  broker_call_ = exchange;
  try {
    config_->broker->start_request_impl(orv::i18n::utf8_to_ustring(call_->component), call_->function, work_id,
                                        length, content_type_, handler);
  } catch (const boost::system::system_error& e) {
    answer_error(e.code(), reason_of(e));
  } catch (...) {
    answer_error(orv::worker_protocol::error_code::unknown_error());
  }
  broker_call_ = 0;
  if (broker_answer_) {
    const BrokerAnswer answer = std::move(*broker_answer_);
    broker_answer_.reset();
    on_broker_answer(exchange, answer.ec, answer.factory);
  }
  // Keep reading meanwhile only to notice a client that goes away.
  if (state_ == state::awaiting_broker) resume();
}

void HttpConnection::on_broker_answer(std::uint64_t exchange, const error_code& ec,
                                      const request_broker::request_factory_type& factory) {
  if (exchange != exchange_ || state_ != state::awaiting_broker || answered_) return;
  if (ec) {
    answer_error(ec);
    return;
  }
  try {
    if (!factory) {
      answer_error(orv::worker_protocol::error_code::unknown_error());
      return;
    }
    request_ = factory(make_response_handler(exchange_));
  } catch (const boost::system::system_error& e) {
    request_.reset();
    if (!answered_) answer_error(e.code(), reason_of(e));
    return;
  } catch (...) {
    request_.reset();
    if (!answered_) answer_error(orv::worker_protocol::error_code::unknown_error());
    return;
  }
  if (state_ != state::awaiting_broker) return;  // closed or answered meanwhile
  if (!request_) {
    answer_error(orv::worker_protocol::error_code::unknown_error());
    return;
  }
  if (stopping_) cancel_request();
  state_ = state::receiving_body;
  if (expect_continue_ && !continue_sent_ && !parser_->is_done()) {
    send_continue_then_body();
  } else {
    if (!parser_->is_done()) begin_phase(phase::body, buffer_.size());
    deliver_body();
  }
}

void HttpConnection::send_continue_then_body() {
  static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  continue_sent_ = true;
  writing_continue_ = true;
  write_out(boost::asio::buffer(continue_line.data(), continue_line.size()),
            [self = shared_from_this()](const error_code& ec, std::size_t) {
              self->guarded([&] { self->on_continue_written(ec); });
            });
}

void HttpConnection::on_continue_written(const error_code& ec) {
  writing_continue_ = false;
  if (state_ == state::closed) return;
  if (ec) {
    close();
    return;
  }
  if (state_ == state::writing) {
    // An answer came while the interim line was going out.
    write_answer();
    return;
  }
  begin_phase(phase::body, buffer_.size());
  resume();
}

void HttpConnection::deliver_body() {
  if (receive_outstanding_ || state_ != state::receiving_body) return;
  while (true) {
    if (!parser_->chunks().empty()) {
      hand_over_piece(parser_->chunks().front());
    } else if (!parser_->lent_body().empty()) {
      hand_over_piece(lent_body_piece());
    } else if (!parser_->body().empty()) {
      hand_over_piece(body_string_piece());
    } else if (parser_->is_done()) {
      end_body();
    } else if (parse_body()) {
      continue;
    }
    return;
  }
}

boost::asio::const_buffer HttpConnection::lent_body_piece() {
  const std::string_view lent = parser_->lent_body();
  parser_->clear_lent_body();
  if (reading_) {
    // The read area is the target of the outstanding read: the bytes are
    // copied out of it.
    pending_body_.assign(lent.data(), lent.size());
    return boost::asio::const_buffer(pending_body_.data(), pending_body_.size());
  }
  // The bytes stay in the read area that holds them, which is set aside
  // until the next piece; reads go to the other area.
  std::swap(read_area_, lent_area_);
  return boost::asio::const_buffer(lent.data(), lent.size());
}

boost::asio::const_buffer HttpConnection::body_string_piece() {
  pending_body_.clear();
  std::swap(pending_body_, parser_->body());
  return boost::asio::const_buffer(pending_body_.data(), pending_body_.size());
}

void HttpConnection::hand_over_piece(boost::asio::const_buffer piece) {
  receive_outstanding_ = true;
  piece_handed_at_ = std::chrono::steady_clock::now();
  deadline_.disarm();
  // The handler holds only the exchange's slot (see start_broker), and
  // the list of pieces is the connection's own: handing a piece over
  // allocates nothing.
  receive_buffers_.assign(1, piece);
  try {
    calling_request_ = true;
    request_->async_receive_body(
        receive_buffers_,
        [slot = answer_slot_](const error_code& ec, std::size_t) {
          const std::uint64_t exchange = slot->exchange;
          run_here_or_post(
              *slot,
              [&](HttpConnection& self) {
                // Called from a handler of this connection's thread, not
                // from inside a call into the request: go on at once.
                if (self.calling_request_) return false;
                self.guarded([&] { self.on_body_taken(exchange, ec); });
                return true;
              },
              [exchange, ec](HttpConnection& self) { self.on_body_taken(exchange, ec); });
        });
    calling_request_ = false;
  } catch (const boost::system::system_error& e) {
    calling_request_ = false;
    receive_outstanding_ = false;
    cancel_request();
    answer_error(e.code(), reason_of(e));
  } catch (...) {
    calling_request_ = false;
    receive_outstanding_ = false;
    cancel_request();
    answer_error(orv::worker_protocol::error_code::unknown_error());
  }
}

void HttpConnection::end_body() {
  begin_phase(phase::none);
  body_handed_over_ = true;
  state_ = state::awaiting_response;
  try {
    request_->async_end_body([](const error_code&) {});
  } catch (const boost::system::system_error& e) {
    cancel_request();
    answer_error(e.code(), reason_of(e));
    return;
  } catch (...) {
    cancel_request();
    answer_error(orv::worker_protocol::error_code::unknown_error());
    return;
  }
  if (state_ == state::awaiting_response) resume();
  await_answer_briefly();
}

bool HttpConnection::parse_body() {
  if (buffer_.size() == 0 && unparsed_read_ == 0) {
    if (peer_eof_) {
      close();
      return false;
    }
    arm_phase();
    read_more(body_read_size);
    return false;
  }
  error_code ec;
  std::size_t used = 0;
  if (unparsed_read_ > 0) {
    const std::size_t bytes = std::exchange(unparsed_read_, 0);
    parser_->lend_body(true);
    used = parser_->put(boost::asio::const_buffer(read_area_.data(), bytes), ec);
    parser_->lend_body(false);
    if (used < bytes) {
      // What follows the body (a pipelined request) waits in the buffer.
      const auto space = buffer_.prepare(bytes - used);
      std::memcpy(space.data(), read_area_.data() + used, bytes - used);
      buffer_.commit(bytes - used);
    }
  } else {
    used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
  }
  if (ec && ec != http::error::need_more) {
    cancel_request();
    fail(ec);
    return false;
  }
  if (used == 0 && parser_->body().empty() && parser_->lent_body().empty()) {
    arm_phase();
    read_more(body_read_size);
    return false;
  }
  return true;
}

void HttpConnection::on_body_taken(std::uint64_t exchange, const error_code& ec) {
  if (exchange != exchange_ || state_ != state::receiving_body || !receive_outstanding_) return;
  receive_outstanding_ = false;
  pending_body_.clear();
  if (!parser_->chunks().empty()) parser_->chunks().pop_front();
  // The time the request took over the piece is not the client's.
  const auto held = std::chrono::steady_clock::now() - piece_handed_at_;
  phase_start_ += held;
  last_progress_ += held;
  rank_start_ += held;
  if (ec) {
    cancel_request();
    refuse(500, "unknown_error: the request did not take its body: " + ec.message());
    return;
  }
  deliver_body();
}

request_broker::response_handler_type HttpConnection::make_response_handler(std::uint64_t exchange) {
  if (!answer_slot_ || answer_slot_->exchange != exchange) take_answer_slot();
  return [slot = answer_slot_](const error_code& ec, const boost::intrusive_ptr<request_broker::Response>& response) {
    if (slot->called.exchange(true)) return;
    slot->ec = ec;
    slot->response = response;
    slot->ready.store(true, std::memory_order_release);
    // Posted from any thread (the host's completion thread, mostly), in the
    // slot's own storage; the answer is taken out of the slot, which keeps
    // nothing of it (await_answer_briefly may have taken it already).
    boost::asio::post(slot->io, with_memory(slot->post_memory, [slot] {
      const boost::intrusive_ptr<request_broker::Response> answer = std::move(slot->response);
      if (auto self = slot->connection.lock()) {
        self->guarded([&] { self->on_response(slot->exchange, slot->ec, answer); });
      }
    }));
  };
}

void HttpConnection::take_answer_slot() {
  // The previous exchange's slot, once nothing else holds it: no handler
  // of that exchange is left to call it.
  if (spare_slot_ && spare_slot_.use_count() == 1) {
    answer_slot_ = std::move(spare_slot_);
    answer_slot_->reset(exchange_);
  } else {
    answer_slot_ = std::make_shared<AnswerSlot>(shared_from_this(), exchange_, io_service_);
  }
  spare_slot_.reset();
}

void HttpConnection::await_answer_briefly() {
  if (state_ != state::awaiting_response || !answer_slot_) return;
  // With other connections open the thread must stay free for them.
  const auto core = core_.lock();
  if (!core || !core->sole_connection()) return;
  const std::shared_ptr<AnswerSlot> slot = answer_slot_;
  const bool answered = answer_spinner_.spin([&] { return !slot->ready.load(std::memory_order_acquire); });
  if (!answered) return;  // answered through the post
  // The handler's post finds the exchange answered and does nothing.
  const error_code ec = slot->ec;
  const boost::intrusive_ptr<request_broker::Response> response = std::move(slot->response);
  on_response(exchange_, ec, response);
}

void HttpConnection::on_response(std::uint64_t exchange, const error_code& ec,
                                 const boost::intrusive_ptr<request_broker::Response>& response) {
  if (exchange != exchange_ || answered_ || state_ == state::closed || state_ == state::closing) return;
  if (ec) {
    answer_error(ec, reason_of(response.get()));
  } else if (!response) {
    answer_error(orv::worker_protocol::error_code::unknown_error());
  } else {
    answer(200, content_type_.empty() ? std::string_view("application/octet-stream") : std::string_view(content_type_),
           {}, response);
  }
}

bool HttpConnection::refused_as_busy(std::uint64_t body_bytes) {
  boost::optional<std::string> reason;
  if (const auto core = core_.lock()) reason = core->answers_busy_reason();
  try {
    if (!reason) {
      reason = config_->broker->get_busy_reason(
          static_cast<std::size_t>(std::min<std::uint64_t>(body_bytes, std::numeric_limits<std::size_t>::max())));
    }
  } catch (...) {
    // A broker that cannot tell is taken as not busy.
  }
  if (!reason) return false;
  answer(503, "text/plain", "service_busy: " + *reason + "\n", nullptr, "Retry-After: 1\r\n");
  return true;
}

void HttpConnection::client_gone() {
  const bool request_under_way = state_ == state::awaiting_broker || state_ == state::receiving_body ||
                                 state_ == state::awaiting_response;
  if (request_under_way && !answered_ && orv::logging::records_wanted()) {
    log_exchange("cancelled: the client went away; request " + std::to_string(body_bytes_) + " B");
  }
  close();
}

void HttpConnection::log_exchange(const std::string& outcome) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_byte_.value_or(started_));
  const std::string method = parser_->method_string().empty() ? "-" : parser_->method_string();
  const std::string target = parser_->target().empty() ? "-" : parser_->target();
  config_->logger->log(orv::logging::information,
                       method + " " + target + " " + outcome + ", " + std::to_string(elapsed.count()) + " ms");
}

void HttpConnection::cancel_request() {
  if (!request_ || answered_) return;
  const bool calling = std::exchange(calling_request_, true);
  try {
    request_->cancel();
  } catch (...) {
  }
  calling_request_ = calling;
}

void HttpConnection::fail(const error_code& ec) {
  unsigned status = 400;
  std::string text = "bad_request: ";
  if (ec == http::error::header_limit) {
    status = 431;
    text = "header_too_large: ";
  } else if (ec == http::error::body_limit) {
    status = 413;
    text = "payload_too_large: ";
  } else if (ec == make_error_code(http_error::target_too_long)) {
    status = 414;
    text = "uri_too_long: ";
  }
  keep_alive_ = false;
  refuse(status, text + ec.message());
}

void HttpConnection::answer_error(const error_code& ec, std::string_view reason) {
  const ErrorAnswer a = answer_for(ec);
  answer(a.status, "text/plain", error_body(a.body, reason), nullptr);
}

void HttpConnection::refuse(unsigned status, const std::string& first_line, const std::string& reason,
                            std::string extra_headers) {
  log_refusal(first_line, reason);
  answer(status, "text/plain", error_body(first_line, reason), nullptr, std::move(extra_headers));
}

void HttpConnection::log_refusal(std::string_view first_line, std::string_view reason) {
  orv::logging::logger_attribute_map_type attributes = *config_->logger->attributes();
  const std::string code(first_line.substr(0, first_line.find(':')));
  const std::string method = parser_->method_string().empty() ? "-" : parser_->method_string();
  attributes["code"] = code;
  attributes["method"] = method;
  attributes["target"] = text::bounded(parser_->target(), 256);
  if (call_) {
    attributes["component"] = text::bounded(call_->component, 256);
    attributes["function"] = text::bounded(call_->function, 256);
  }
  const std::string target = parser_->target().empty() ? "-" : text::quoted(parser_->target());
  std::string message = "Request refused (" + method + " " + target + "): " + std::string(first_line);
  if (!reason.empty()) {
    message += '\n';
    message += text::bounded(reason, request_broker::max_error_reason_bytes);
  }
  orv::logging::logger(std::move(attributes)).log(orv::logging::warning, message);
}

void HttpConnection::answer(unsigned status, std::string_view content_type, std::string body,
                            boost::intrusive_ptr<request_broker::Response> response, std::string extra_headers) {
  if (state_ == state::closed || answered_) return;
  answered_ = true;
  // The request, and what it holds (its body), is not needed for the
  // answer: let it go now rather than once the client has read the answer.
  if (!calling_request_) request_.reset();
  // A request whose body was not read to the end leaves bytes that are not
  // a request: the connection cannot go on.
  if (!parser_->is_done() || stopping_) keep_alive_ = false;
  state_ = state::writing;
  response_ = std::move(response);
  response_text_ = std::move(body);
  const std::size_t body_size = response_ ? response_->body_size() : response_text_.size();

  // Built in place: the head's storage is kept from one answer to the next.
  ResponseHead head;
  head.status = status;
  head.content_type = content_type;
  if (status != 204) head.content_length = body_size;
  head.keep_alive = keep_alive_;
  head.http10 = parser_->version() < 11;
  head.allow_any_origin = config_->cors && !local_;
  head.extra_headers = extra_headers;
  build_response_head(head, response_head_);

  write_buffers_.clear();
  write_buffers_.emplace_back(response_head_.data(), response_head_.size());
  if (!head_request_) {
    if (response_) {
      response_->append_body(write_buffers_);
    } else if (!response_text_.empty()) {
      write_buffers_.emplace_back(response_text_.data(), response_text_.size());
    }
  }
  // The record's text is made only when a sink takes it.
  if (!local_ && orv::logging::records_wanted()) {
    log_exchange(std::to_string(status) + " request " + std::to_string(body_bytes_) + " B, response " +
                 std::to_string(body_size) + " B");
  }
  if (const auto core = core_.lock()) {
    core->hold_answer_bytes(body_size);
    held_answer_bytes_ = body_size;
  }
  if (writing_continue_) return;  // goes out when the interim line is written
  write_answer();
}

void HttpConnection::write_answer() {
  begin_phase(phase::write);
  const auto on_written = [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->guarded([&] { self->on_written(ec); });
  };
  // The operation keeps its own copy of the buffer sequence: a head and a
  // body (the usual answer) as a pair, anything else as a view of the
  // list, so that the copy allocates nothing.
  if (write_buffers_.size() <= 2) {
    write_buffers_.resize(2);
    write_out(std::array<boost::asio::const_buffer, 2>{write_buffers_[0], write_buffers_[1]}, on_written);
  } else {
    write_out(std::span<const boost::asio::const_buffer>(write_buffers_), on_written);
  }
  // Watch for a client that goes away while the answer goes out.
  if (!reading_ && !peer_eof_ && buffer_.size() < watch_buffer_limit && keep_alive_) {
    read_more(header_read_size);
  }
}

void HttpConnection::on_written(const error_code& ec) {
  if (state_ == state::closed) return;
  begin_phase(phase::none);
  release_answer();
  response_.reset();
  response_text_.clear();
  write_buffers_.clear();
  if (ec) {
    close();
    return;
  }
  if (!keep_alive_ || stopping_ || peer_eof_) {
    graceful_close();
    return;
  }
  new_exchange();
  resume();
}

void HttpConnection::graceful_close() {
  request_.reset();
  state_ = state::closing;
  phase_ = phase::none;
  error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  // A client that has ended its side has nothing more to send, and one that
  // has nothing more in flight while the service stops is not waited for:
  // closing now cannot reset the connection.
  if (peer_eof_ || (stopping_ && socket_.available(ignored) == 0 && !ignored)) {
    close();
    return;
  }
  deadline_.arm(linger_time, *this);
  buffer_.clear();
  read_more(header_read_size);
}

void HttpConnection::close() {
  if (state_ == state::closed) return;
  cancel_request();
  state_ = state::closed;
  request_.reset();
  if (local_exchange_) local_exchange_->mark_ended();
  release_answer();
  deadline_.stop();
  error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (auto core = core_.lock()) core->connection_closed(id_);
}

void HttpConnection::abort() {
  if (state_ == state::closed) return;
  error_code ignored;
  socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  close();
}

void HttpConnection::release_answer() noexcept {
  if (held_answer_bytes_ == 0) return;
  if (auto core = core_.lock()) core->release_answer_bytes(held_answer_bytes_);
  held_answer_bytes_ = 0;
}

boost::optional<HttpConnection::EvictionRank> HttpConnection::eviction_rank(
    std::chrono::steady_clock::time_point now) const {
  if (stopping_ || peer_eof_) return boost::none;
  switch (state_) {
    case state::reading_header:
      if (phase_ == phase::idle) {
        // Idle long enough, and nothing sent that is not read yet: the
        // client is not in the middle of sending a request.
        if (buffer_.size() != 0 || now - phase_start_ < config_->settings.idle_before_eviction) return boost::none;
        error_code ec;
        if (socket_.available(ec) != 0 || ec) return boost::none;
        return EvictionRank{0, -std::chrono::duration<double>(now - phase_start_).count()};
      }
      break;
    case state::collecting_chunked:
    case state::receiving_body:
    case state::writing: break;
    default: return boost::none;  // the request is complete, or the connection closes
  }
  if (now - rank_start_ < rank_min_age) return boost::none;
  return EvictionRank{1, static_cast<double>(rank_bytes_) / std::chrono::duration<double>(now - rank_start_).count()};
}

std::size_t HttpConnection::stalled_answer_bytes(std::chrono::steady_clock::time_point now,
                                                 std::chrono::milliseconds stalled_for) const {
  if (state_ != state::writing || phase_ != phase::write || now - last_progress_ < stalled_for) return 0;
  return held_answer_bytes_;
}

void HttpConnection::begin_stop() {
  stopping_ = true;
  switch (state_) {
    case state::reading_header:
    case state::collecting_chunked: close(); break;
    case state::awaiting_broker:
    case state::receiving_body:
    case state::awaiting_response: cancel_request(); break;
    case state::streaming: close(); break;
    case state::writing:
    case state::closing:
    case state::closed: break;
  }
}

void HttpConnection::force_stop() {
  switch (state_) {
    case state::awaiting_broker:
    case state::receiving_body:
    case state::awaiting_response:
      stopping_ = true;
      refuse(503, "service_stopping: the service stopped before the request was answered");
      break;
    case state::writing:
    case state::closing:
    case state::closed: break;  // closed when the stop ends, if still open
    default: close(); break;
  }
}

void HttpConnection::on_deadline() {
  guarded([&] { on_timeout(); });
}

void HttpConnection::on_timeout() {
  // A client too slow with its request or its answer is cut off; an idle
  // one, or one whose answer has gone out, is closed as usual.
  if (phase_ == phase::header || phase_ == phase::body || phase_ == phase::write) {
    abort();
  } else {
    close();
  }
}

}  // namespace orv::master::detail
