// BasicHttpConnection, the third of its three source files (see HttpConnectionImpl.hpp): errors
// and refusals, the request log, the answer, closing, eviction, the stop
// and the deadline.
#pragma once

namespace orv::master::detail {

template <class Stream>
void BasicHttpConnection<Stream>::client_gone() {
  const bool request_under_way = state_ == state::awaiting_broker || state_ == state::receiving_body ||
                                 state_ == state::awaiting_response;
  const bool log = request_under_way && !answered_ && orv::logging::records_wanted();
  client_left_ = true;
  // Closed first: the request is cancelled, and has its record, by the
  // time the log tells.
  close();
  if (log) log_exchange("cancelled: the client went away; request " + std::to_string(body_bytes_) + " B");
}

template <class Stream>
void BasicHttpConnection<Stream>::log_exchange(const std::string& outcome) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_byte_.value_or(started_));
  const std::string method = parser_->method_string().empty() ? "-" : parser_->method_string();
  const std::string target = parser_->target().empty() ? "-" : parser_->target();
  config_->logger->log(orv::logging::information, method + " " + target + " " + outcome + ", " +
                                                      std::to_string(elapsed.count()) + " ms; " + sender(nullptr));
}

template <class Stream>
std::string BasicHttpConnection<Stream>::sender(orv::logging::logger_attribute_map_type* attributes) const {
  if (attributes != nullptr) (*attributes)["peer"] = peer_;
  std::string text = "from " + peer_;
  if (!peer_trusted_ || !parser_ || !parser_->is_header_done()) return text;
  // What the proxy says, bounded: its headers hold what its own clients sent.
  const RequestFields& fields = parser_->fields();
  if (const auto it = fields.find("X-Forwarded-For"); it != fields.end()) {
    const std::string value = text::bounded(std::string_view(it->value().data(), it->value().size()), 256);
    if (attributes != nullptr) (*attributes)["x_forwarded_for"] = value;
    text += " for " + text::quoted(value);
  }
  if (const auto it = fields.find("X-Request-Id"); it != fields.end()) {
    const std::string value = text::bounded(std::string_view(it->value().data(), it->value().size()), 256);
    if (attributes != nullptr) (*attributes)["x_request_id"] = value;
    text += ", request id " + text::quoted(value);
  }
  return text;
}

template <class Stream>
request_broker::RequestOpening BasicHttpConnection<Stream>::opening() {
  request_broker::RequestOpening opening;
  opening.method = parser_->method_string();
  opening.target = parser_->target();
  opening.peer = peer_ == "-" ? std::string() : peer_;
  if (peer_trusted_ && parser_->is_header_done()) {
    const RequestFields& fields = parser_->fields();
    const auto header = [&](const char* name) {
      const auto it = fields.find(name);
      return it == fields.end() ? std::string()
                                : text::bounded(std::string_view(it->value().data(), it->value().size()), 256);
    };
    opening.forwarded_for = header("X-Forwarded-For");
    opening.proxy_request_id = header("X-Request-Id");
  }
  opening.first_byte = first_byte_.value_or(started_);
  return opening;
}

template <class Stream>
void BasicHttpConnection<Stream>::hand_over_record(
    request_broker::ExchangeRecord::Ending ending, unsigned status, std::size_t answer_bytes,
    const boost::intrusive_ptr<request_broker::Request>& request) noexcept {
  try {
    request_broker::RequestOpening came = opening();
    request_broker::ExchangeRecord record;
    record.method = std::move(came.method);
    record.target = std::move(came.target);
    record.peer = std::move(came.peer);
    record.forwarded_for = std::move(came.forwarded_for);
    record.proxy_request_id = std::move(came.proxy_request_id);
    record.first_byte = came.first_byte;
    record.ending = ending;
    if (call_) {
      record.component = call_->component;
      record.function = call_->function;
    }
    record.content_type = content_type_.empty() ? std::string(field_value(parser_->fields(), http::field::content_type))
                                                : content_type_;
    record.request_number = refused_number_;
    record.status = status;
    if (status >= 400 && !response_) {
      // An error answer's text: "<code>: <message>", then its reason.
      const std::string_view text = response_text_;
      const std::string_view first_line = text.substr(0, text.find('\n'));
      const std::size_t colon = first_line.find(": ");
      record.code = first_line.substr(0, colon);
      if (colon != std::string_view::npos) record.message = first_line.substr(colon + 2);
      if (first_line.size() < text.size()) record.reason = text.substr(first_line.size() + 1);
    }
    record.body_bytes = body_bytes_;
    if (body_bytes_ == 0) {
      // As announced: the header's Content-Length, also when the parser
      // refused it for its size.
      const std::string_view length = field_value(parser_->fields(), http::field::content_length);
      std::from_chars(length.data(), length.data() + length.size(), record.body_bytes);
    }
    record.answer_bytes = answer_bytes;
    record.ended = std::chrono::steady_clock::now();
    if (request) {
      request->exchange_ended(std::move(record));
    } else {
      config_->broker->exchange_ended(std::move(record));
    }
  } catch (...) {
    // Out of memory, or a broker that failed: the record is lost.
  }
}

template <class Stream>
void BasicHttpConnection<Stream>::cancel_request() {
  if (!request_ || answered_ || cancel_asked_) return;
  cancel_asked_ = true;
  const bool calling = std::exchange(calling_request_, true);
  try {
    request_->cancel();
  } catch (...) {
  }
  calling_request_ = calling;
}

template <class Stream>
void BasicHttpConnection<Stream>::cancel_waiting_request() {
  if (!request_ || answered_ || cancel_asked_) return;
  const bool calling = std::exchange(calling_request_, true);
  try {
    request_->cancel_waiting();
  } catch (...) {
  }
  calling_request_ = calling;
}

template <class Stream>
void BasicHttpConnection<Stream>::fail(const error_code& ec, const std::string& reason) {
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
  refuse(status, text + ec.message(), reason);
}

template <class Stream>
void BasicHttpConnection<Stream>::answer_error(const error_code& ec, std::string_view reason) {
  if (request_broker::error_code::from_system(ec) == request_broker::error_code::service_busy()) {
    answer(503, "text/plain", busy_body(reason), nullptr, std::string(busy_headers));
    return;
  }
  const ErrorAnswer a = answer_for(ec);
  answer(a.status, "text/plain", error_body(a.body, reason), nullptr);
}

template <class Stream>
void BasicHttpConnection<Stream>::refuse(unsigned status, const std::string& first_line, const std::string& reason,
                            std::string extra_headers) {
  log_refusal(first_line, reason);
  answer(status, "text/plain", error_body(first_line, reason), nullptr, std::move(extra_headers));
}

template <class Stream>
void BasicHttpConnection<Stream>::log_refusal(std::string_view first_line, std::string_view reason) {
  orv::logging::logger_attribute_map_type attributes = *config_->logger->attributes();
  sender(&attributes);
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

template <class Stream>
void BasicHttpConnection<Stream>::answer(unsigned status, std::string_view content_type, std::string body,
                            boost::intrusive_ptr<request_broker::Response> response, std::string extra_headers) {
  if (state_ == state::closed || answered_) return;
  answered_ = true;
  // Once the answer is on its way, its record: to the request unless the
  // answer is the request's own, which it knows.
  const bool record =
      !local_ && (request_ ? !own_answer_ && request_->wants_record() : config_->broker->records_wanted());
  boost::intrusive_ptr<request_broker::Request> recorded;
  if (record) recorded = request_;
  // The request, and what it holds (its body), is not needed for the
  // answer: let it go now rather than once the client has read the answer.
  if (!calling_request_) request_.reset();
  // A request whose body was not read to the end leaves bytes that are not
  // a request: the connection cannot go on.
  if (!parser_->is_done() || stopping_) keep_alive_ = false;
  // A client that has ended its side and sent nothing more gets this last.
  if (peer_eof_ && buffer_.size() == 0) keep_alive_ = false;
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
  // Unless the interim line is going out: then the answer follows it.
  if (!writing_continue_) write_answer();
  if (record) hand_over_record(request_broker::ExchangeRecord::Ending::answered, status, body_size, recorded);
}

template <class Stream>
void BasicHttpConnection<Stream>::write_answer() {
  begin_phase(phase::write);
  const auto on_written = [self = this->shared_from_this()](const error_code& ec, std::size_t) {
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
    read_more(watch_read_size);
  }
}

template <class Stream>
void BasicHttpConnection<Stream>::on_written(const error_code& ec) {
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
  if (!keep_alive_ || stopping_ || (peer_eof_ && buffer_.size() == 0)) {
    graceful_close();
    return;
  }
  // After the client's end, what it sent before is still served, once it
  // has shown that it is there.
  if (peer_eof_) {
    await_acknowledgment();
    return;
  }
  new_exchange();
  resume();
}

template <class Stream>
void BasicHttpConnection<Stream>::await_acknowledgment() {
  state_ = state::acknowledging;
  acknowledging_since_ = std::chrono::steady_clock::now();
  acknowledgment_poll_ = std::chrono::milliseconds(1);
  check_acknowledged();
}

template <class Stream>
void BasicHttpConnection<Stream>::check_acknowledged() {
  if (Transport<Stream>::failed(socket_)) {
    client_gone();
    return;
  }
  if (Transport<Stream>::unacknowledged_bytes(socket_) == 0) {
    new_exchange();
    resume();
    return;
  }
  if (std::chrono::steady_clock::now() - acknowledging_since_ >= config_->settings.write_timeout) {
    close();
    return;
  }
  deadline_.arm(acknowledgment_poll_, *this);
  acknowledgment_poll_ = std::min(2 * acknowledgment_poll_, std::chrono::milliseconds(64));
}

template <class Stream>
std::uint64_t BasicHttpConnection<Stream>::unsent_body() const {
  if (!parser_ || !parser_->is_header_done() || parser_->is_done() || parser_->chunked()) return 0;
  // Told not to send it (no 100 Continue went out), the client may not.
  if (expect_continue_ && !continue_sent_) return 0;
  const auto length = parser_->content_length();
  const auto remaining = parser_->content_length_remaining();
  if (!length || !remaining || *length > config_->body_limit) return 0;
  const std::uint64_t received = buffer_.size() + unparsed_read_;
  return *remaining > received ? *remaining - received : 0;
}

template <class Stream>
void BasicHttpConnection<Stream>::graceful_close() {
  request_.reset();
  const std::uint64_t unsent = unsent_body();
  state_ = state::closing;
  phase_ = phase::none;
  Transport<Stream>::shutdown_send(socket_);
  error_code ignored;
  // A client that has ended its side has nothing more to send, and one that
  // has nothing more in flight while the service stops is not waited for:
  // closing now cannot reset the connection.
  if (peer_eof_ || (stopping_ && Transport<Stream>::available(socket_, ignored) == 0 && !ignored)) {
    close();
    return;
  }
  buffer_.clear();
  discard_rest_ = unsent;
  discard_limit_ = unsent + linger_bytes;
  if (unsent > 0) {
    // The rest of the body the client announced is dropped as it comes, as
    // a body is read (the body timeout, the minimum rate): a client (or a
    // proxy) that sends its whole body before it reads gets the answer
    // instead of a reset.
    begin_phase(phase::body);
    read_more(body_read_size);
    return;
  }
  deadline_.arm(linger_time, *this);
  read_more(header_read_size);
}

template <class Stream>
void BasicHttpConnection<Stream>::close() {
  if (state_ == state::closed) return;
  const bool under_way = state_ == state::awaiting_broker || state_ == state::receiving_body ||
                         state_ == state::awaiting_response || (state_ == state::collecting_chunked && !local_);
  cancel_request();
  if (under_way && !answered_ && !local_ &&
      (request_ ? request_->wants_record() : config_->broker->records_wanted())) {
    using Ending = request_broker::ExchangeRecord::Ending;
    hand_over_record(stopping_ ? Ending::stopped : client_left_ ? Ending::client_gone : Ending::cut_off, 0, 0,
                     request_);
  }
  state_ = state::closed;
  request_.reset();
  if (local_exchange_) local_exchange_->mark_ended();
  release_answer();
  deadline_.stop();
  Transport<Stream>::close(socket_);
  if (auto core = core_.lock()) core->connection_closed(id_);
}

template <class Stream>
void BasicHttpConnection<Stream>::abort() {
  if (state_ == state::closed) return;
  Transport<Stream>::reset_on_close(socket_);
  close();
}

template <class Stream>
void BasicHttpConnection<Stream>::evict() {
  if (state_ == state::closed) return;
  graceful_close();
  if (state_ == state::closing) deadline_.arm(evicted_linger_time, *this);
}

template <class Stream>
void BasicHttpConnection<Stream>::release_answer() noexcept {
  if (held_answer_bytes_ == 0) return;
  if (auto core = core_.lock()) core->release_answer_bytes(held_answer_bytes_);
  held_answer_bytes_ = 0;
}

template <class Stream>
boost::optional<typename BasicHttpConnection<Stream>::EvictionRank> BasicHttpConnection<Stream>::eviction_rank(
    std::chrono::steady_clock::time_point now) const {
  if (stopping_ || peer_eof_) return boost::none;
  switch (state_) {
    case state::reading_header:
      if (phase_ == phase::idle) {
        // Idle long enough, and nothing sent that is not read yet: the
        // client is not in the middle of sending a request. One that has
        // never sent a byte goes first, and soon; one kept alive only once
        // its last answer is some seconds old, as a client that pauses
        // between its calls may send the next one any moment.
        if (buffer_.size() != 0) return boost::none;
        const auto idle = now - phase_start_;
        const auto wait = config_->settings.idle_before_eviction;
        if (idle < (received_any_ ? wait * kept_alive_idle_factor : wait / never_sent_idle_divisor)) {
          return boost::none;
        }
        error_code ec;
        if (Transport<Stream>::available(socket_, ec) != 0 || ec) return boost::none;
        return EvictionRank{received_any_ ? 1 : 0, -std::chrono::duration<double>(idle).count()};
      }
      break;
    case state::collecting_chunked:
    case state::receiving_body:
    case state::writing: break;
    case state::closing:
      // Answered, the rest of its body still coming (graceful_close): ranked
      // as a body under way.
      if (phase_ == phase::body) break;
      return boost::none;
    default: return boost::none;  // the request is complete, or the connection closes
  }
  if (now - rank_start_ < rank_min_age) return boost::none;
  return EvictionRank{2, static_cast<double>(rank_bytes_) / std::chrono::duration<double>(now - rank_start_).count()};
}

template <class Stream>
std::size_t BasicHttpConnection<Stream>::stalled_answer_bytes(std::chrono::steady_clock::time_point now,
                                                              std::chrono::milliseconds stalled_for) {
  if (state_ != state::writing || phase_ != phase::write) return 0;
  // A client that reads takes bytes out of the send queue even while the
  // socket takes none (it takes more only once the queue has room enough).
  // Not seen before: taken as moving now, until seen to stand still.
  const std::size_t unacknowledged = Transport<Stream>::unacknowledged_bytes(socket_);
  if (unacknowledged != unacknowledged_seen_) {
    unacknowledged_seen_ = unacknowledged;
    unacknowledged_moved_ = now;
  }
  if (now - std::max(last_progress_, unacknowledged_moved_) < stalled_for) return 0;
  return held_answer_bytes_;
}

template <class Stream>
void BasicHttpConnection<Stream>::begin_stop() {
  stopping_ = true;
  switch (state_) {
    case state::reading_header:
    case state::collecting_chunked: close(); break;
    case state::awaiting_broker:
    case state::receiving_body:
    case state::awaiting_response: cancel_request(); break;
    case state::streaming:
    case state::acknowledging: close(); break;
    case state::writing:
    case state::closing:
    case state::closed: break;
  }
}

template <class Stream>
void BasicHttpConnection<Stream>::force_stop() {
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

template <class Stream>
void BasicHttpConnection<Stream>::on_deadline() {
  guarded([&] { on_timeout(); });
}

template <class Stream>
void BasicHttpConnection<Stream>::on_timeout() {
  if (state_ == state::acknowledging) {
    check_acknowledged();
    return;
  }
  // A stream that has been quiet for its heartbeat's interval: the
  // heartbeat goes out (a write that makes no progress ends as any other).
  if (state_ == state::streaming && !stream_writing_ && stream_heartbeat_interval_.count() > 0) {
    write_stream(stream_heartbeat_, false);
    return;
  }
  // Answered already: a client too slow with the rest of its body is
  // closed, not reset, so that the answer it has not read yet is not
  // dropped.
  if (state_ == state::closing) {
    close();
    return;
  }
  // A client too slow with its request or its answer is cut off; an idle
  // one, or one whose answer has gone out, is closed as usual.
  if (phase_ == phase::header || phase_ == phase::body || phase_ == phase::write) {
    abort();
  } else {
    close();
  }
}

}  // namespace orv::master::detail
