// BasicHttpConnection, the second of its three source files (see HttpConnectionImpl.hpp): local
// requests and streams, the broker's request, the body handed over, the
// response handler.
#pragma once

namespace orv::master::detail {

template <class Stream>
void BasicHttpConnection<Stream>::start_local() {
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

template <class Stream>
void BasicHttpConnection<Stream>::serve_local() {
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
  local_exchange_ = new LocalExchangeImpl(io_service_, this->shared_from_this(), exchange_, std::move(request));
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

template <class Stream>
void BasicHttpConnection<Stream>::on_local_answer(std::uint64_t exchange, const request_broker::LocalAnswer& local) {
  guarded([&] {
    if (exchange != exchange_ || !local_ || state_ != state::awaiting_response || answered_) return;
    answer(local.status, local.content_type, local.body, nullptr, local.extra_headers);
  });
}

template <class Stream>
void BasicHttpConnection<Stream>::on_stream_begun(std::uint64_t exchange, const request_broker::LocalAnswer& head,
                                                  const request_broker::StreamHeartbeat& heartbeat) {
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
    if (heartbeat.interval.count() > 0 && !heartbeat.bytes.empty()) {
      stream_heartbeat_ = heartbeat.bytes;
      stream_heartbeat_interval_ = heartbeat.interval;
    }
    write_stream(std::move(text), false);
    resume();
  });
}

template <class Stream>
void BasicHttpConnection<Stream>::flush_stream(std::uint64_t exchange) {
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
template <class Stream>
void BasicHttpConnection<Stream>::write_stream(std::string bytes, bool counted) {
  stream_writing_ = true;
  stream_out_ = std::move(bytes);
  write_out(boost::asio::buffer(stream_out_), [self = this->shared_from_this(), counted](const error_code& ec, std::size_t) {
    self->guarded([&] {
      self->stream_writing_ = false;
      if (self->state_ != state::streaming) return;
      // Until the next write: the heartbeat's wait, if any.
      self->deadline_.disarm();
      if (self->stream_heartbeat_interval_.count() > 0) self->deadline_.arm(self->stream_heartbeat_interval_, *self);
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

template <class Stream>
void BasicHttpConnection<Stream>::start_broker(std::size_t length) {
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
            [&](BasicHttpConnection& self) {
              // Answered inside start_request_impl: taken up when that returns.
              if (self.broker_call_ != exchange || self.broker_answer_) return false;
              self.broker_answer_.emplace(BrokerAnswer{ec, factory});
              return true;
            },
            [exchange, ec, factory](BasicHttpConnection& self) { self.on_broker_answer(exchange, ec, factory); });
      };
  broker_call_ = exchange;
  try {
    config_->broker->start_request_impl(orv::i18n::utf8_to_ustring(call_->component), call_->function, work_id,
                                        length, content_type_, handler);
  } catch (const boost::system::system_error& e) {
    if (const std::uint64_t* number = boost::get_error_info<request_broker::request_number>(e)) {
      refused_number_ = *number;
    }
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

template <class Stream>
void BasicHttpConnection<Stream>::on_broker_answer(std::uint64_t exchange, const error_code& ec,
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
  if (request_ && request_->wants_record()) {
    try {
      request_->exchange_began(opening());
    } catch (...) {
      // Out of memory: the request's record goes without them.
    }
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

template <class Stream>
void BasicHttpConnection<Stream>::send_continue_then_body() {
  static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  continue_sent_ = true;
  writing_continue_ = true;
  write_out(boost::asio::buffer(continue_line.data(), continue_line.size()),
            [self = this->shared_from_this()](const error_code& ec, std::size_t) {
              self->guarded([&] { self->on_continue_written(ec); });
            });
}

template <class Stream>
void BasicHttpConnection<Stream>::on_continue_written(const error_code& ec) {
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

template <class Stream>
void BasicHttpConnection<Stream>::deliver_body() {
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

template <class Stream>
boost::asio::const_buffer BasicHttpConnection<Stream>::lent_body_piece() {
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
  read_area_.swap(lent_area_);
  return boost::asio::const_buffer(lent.data(), lent.size());
}

template <class Stream>
boost::asio::const_buffer BasicHttpConnection<Stream>::body_string_piece() {
  pending_body_.clear();
  std::swap(pending_body_, parser_->body());
  return boost::asio::const_buffer(pending_body_.data(), pending_body_.size());
}

template <class Stream>
void BasicHttpConnection<Stream>::hand_over_piece(boost::asio::const_buffer piece) {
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
              [&](BasicHttpConnection& self) {
                // Called from a handler of this connection's thread, not
                // from inside a call into the request: go on at once.
                if (self.calling_request_) return false;
                self.guarded([&] { self.on_body_taken(exchange, ec); });
                return true;
              },
              [exchange, ec](BasicHttpConnection& self) { self.on_body_taken(exchange, ec); });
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

template <class Stream>
void BasicHttpConnection<Stream>::end_body() {
  begin_phase(phase::none);
  body_handed_over_ = true;
  body_ended_at_ = std::chrono::steady_clock::now();
  state_ = state::awaiting_response;
  // The body is in: a large area read it, and the one left waits for the
  // next request (or watches the client) at its usual size.
  if (!reading_) read_area_.release_above(idle_read_size);
  lent_area_.release_above(0);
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
  // A client that has ended its side with the request does not have its
  // call wait behind others.
  if (peer_eof_ && state_ == state::awaiting_response) cancel_waiting_request();
  if (state_ == state::awaiting_response) resume();
  await_answer_briefly();
}

template <class Stream>
bool BasicHttpConnection<Stream>::parse_body() {
  if (buffer_.size() == 0 && unparsed_read_ == 0) {
    if (peer_eof_) {
      close();
      return false;
    }
    arm_phase();
    read_more(body_read_bytes());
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
    read_more(body_read_bytes());
    return false;
  }
  return true;
}

template <class Stream>
void BasicHttpConnection<Stream>::on_body_taken(std::uint64_t exchange, const error_code& ec) {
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

template <class Stream>
request_broker::response_handler_type BasicHttpConnection<Stream>::make_response_handler(std::uint64_t exchange) {
  if (!answer_slot_ || answer_slot_->exchange != exchange) take_answer_slot();
  return [slot = answer_slot_](const error_code& ec, const boost::intrusive_ptr<request_broker::Response>& response) {
    if (slot->called.exchange(true)) return;
    slot->ec = ec;
    slot->response = response;
    slot->ready.store(true, std::memory_order_release);
    // Posted from any thread (the host's threads, mostly), in the slot's own
    // storage; the answer is taken out of the slot, which keeps nothing of
    // it (await_answer_briefly may have taken it already).
    boost::asio::post(slot->io, with_memory(slot->post_memory, [slot] {
      const boost::intrusive_ptr<request_broker::Response> answer = std::move(slot->response);
      if (auto self = slot->connection.lock()) {
        self->guarded([&] { self->on_response(slot->exchange, slot->ec, answer); });
      }
    }));
  };
}

template <class Stream>
void BasicHttpConnection<Stream>::take_answer_slot() {
  // The previous exchange's slot, once nothing else holds it: no handler
  // of that exchange is left to call it.
  if (spare_slot_ && spare_slot_.use_count() == 1) {
    answer_slot_ = std::move(spare_slot_);
    answer_slot_->reset(exchange_);
  } else {
    answer_slot_ = std::make_shared<AnswerSlot>(this->shared_from_this(), exchange_, io_service_);
  }
  spare_slot_.reset();
}

template <class Stream>
void BasicHttpConnection<Stream>::await_answer_briefly() {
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

template <class Stream>
void BasicHttpConnection<Stream>::on_response(std::uint64_t exchange, const error_code& ec,
                                 const boost::intrusive_ptr<request_broker::Response>& response) {
  if (exchange != exchange_ || answered_ || state_ == state::closed || state_ == state::closing) return;
  // The request's own answer (not one with no body in its place).
  own_answer_ = static_cast<bool>(ec) || static_cast<bool>(response);
  if (ec) {
    answer_error(ec, reason_of(response.get()));
  } else if (!response) {
    answer_error(orv::worker_protocol::error_code::unknown_error());
  } else {
    answer(200, content_type_.empty() ? std::string_view("application/octet-stream") : std::string_view(content_type_),
           {}, response);
  }
  own_answer_ = false;
}

template <class Stream>
bool BasicHttpConnection<Stream>::refused_as_busy(std::uint64_t body_bytes) {
  // The bounds are the calls' (a local request's body is bounded on its own).
  if (local_ || !call_) return false;
  boost::optional<std::string> reason;
  try {
    reason = config_->broker->get_busy_reason(
        call_->component, call_->function,
        static_cast<std::size_t>(std::min<std::uint64_t>(body_bytes, std::numeric_limits<std::size_t>::max())));
  } catch (const boost::system::system_error& e) {
    // Refused for good: its own answer, before the body is read.
    answer_error(e.code(), reason_of(e));
    return true;
  } catch (...) {
    // A broker that cannot tell is taken as not busy.
  }
  if (!reason) {
    if (const auto core = core_.lock()) reason = core->answers_busy_reason();
  }
  if (!reason) return false;
  answer(503, "text/plain", busy_body(*reason), nullptr, std::string(busy_headers));
  return true;
}

}  // namespace orv::master::detail
