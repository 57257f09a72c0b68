// BasicHttpConnection, the first of its three source files (see HttpConnectionImpl.hpp): the
// exchange and its phases, reading, the header and a collected chunked body.
#pragma once

namespace orv::master::detail {

template <class Stream>
BasicHttpConnection<Stream>::BasicHttpConnection(Stream socket, std::shared_ptr<const ServiceConfig> config,
                                                 std::weak_ptr<ServiceCore> core, std::uint64_t id)
    : io_service_(static_cast<boost::asio::io_service&>(socket.get_executor().context())),
      socket_(std::move(socket)),
      deadline_(io_service_),
      config_(std::move(config)),
      core_(std::move(core)),
      id_(id),
      answer_spinner_(answer_spin_time) {}

template <class Stream>
BasicHttpConnection<Stream>::~BasicHttpConnection() {
  if (held_answer_bytes_ == 0) return;
  if (auto core = core_.lock()) core->release_answer_bytes(held_answer_bytes_);
}

template <class Stream>
void BasicHttpConnection<Stream>::start() {
  guarded([&] {
    Transport<Stream>::set_no_delay(socket_);
    if (const auto peer = Transport<Stream>::peer(socket_)) {
      const boost::asio::ip::address address = peer->address();
      peer_ = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
              std::to_string(peer->port());
      const auto& trusted = config_->trusted_proxies;
      peer_trusted_ = std::find(trusted.begin(), trusted.end(), address) != trusted.end();
    }
    new_exchange();
    resume();
  });
}

template <class Stream>
void BasicHttpConnection<Stream>::new_exchange() {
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
  cancel_asked_ = false;
  receive_outstanding_ = false;
  pending_body_.clear();
  unparsed_read_ = 0;
  skipped_empty_lines_ = 0;
  body_bytes_ = 0;
  call_.reset();
  content_type_.clear();
  refused_number_.reset();
  request_.reset();
  if (local_exchange_) local_exchange_->mark_ended();
  local_exchange_.reset();
  local_ = false;
  release_idle_storage();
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

template <class Stream>
void BasicHttpConnection<Stream>::begin_phase(phase p, std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  phase_ = p;
  phase_start_ = last_progress_ = now;
  phase_bytes_ = bytes;
  if (p == phase::header || p == phase::write) {
    rank_start_ = now;
    rank_bytes_ = bytes;
  }
  if (p == phase::write) {
    unacknowledged_seen_ = unacknowledged_unknown;
    unacknowledged_moved_ = now;
  }
  arm_phase();
}

template <class Stream>
void BasicHttpConnection<Stream>::progress(std::uint64_t bytes) {
  rank_bytes_ += bytes;
  if (phase_ == phase::none || phase_ == phase::idle) return;
  if (bytes > 0) {
    phase_bytes_ += bytes;
    last_progress_ = std::chrono::steady_clock::now();
  }
  arm_phase();
}

template <class Stream>
void BasicHttpConnection<Stream>::arm_phase() {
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
template <class Stream>
template <class Here, class Later>
void BasicHttpConnection<Stream>::run_here_or_post(const AnswerSlot& slot, Here&& here, Later later) {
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
template <class Stream>
template <class Work>
void BasicHttpConnection<Stream>::guarded(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    try {
      close();
    } catch (...) {
    }
  }
}

template <class Stream>
template <class Buffers, class Handler>
void BasicHttpConnection<Stream>::write_out(const Buffers& buffers, Handler&& handler) {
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
template <class Stream>
void BasicHttpConnection<Stream>::resume() {
  switch (state_) {
    case state::reading_header: process_header(); break;
    case state::collecting_chunked: parse_chunked(); break;
    case state::receiving_body: deliver_body(); break;
    case state::awaiting_broker:
    case state::awaiting_response:
      // Watch the socket, so a client that goes away is noticed.
      if (!peer_eof_ && buffer_.size() < watch_buffer_limit) read_more(watch_read_size);
      break;
    case state::closing:
    case state::streaming: read_more(watch_read_size); break;
    case state::writing:
    case state::acknowledging:
    case state::closed: break;
  }
}

// Reads go to their own area and are appended to buffer_ when they
// complete, so that buffer_ may be parsed and consumed while a read (one
// that watches for the client going away) is outstanding.
template <class Stream>
void BasicHttpConnection<Stream>::read_more(std::size_t size) {
  if (reading_ || state_ == state::closed || peer_eof_) return;
  // A connection waiting for a request reads into a small area: most wait
  // long, and most requests fit in it.
  if (state_ == state::reading_header && phase_ == phase::idle && buffer_.size() == 0) {
    size = std::min(size, idle_read_size);
  }
  reading_ = true;
  read_area_.reserve(size);
  socket_.async_read_some(boost::asio::buffer(read_area_.data(), size),
                          with_memory(read_memory_, [self = this->shared_from_this()](const error_code& ec, std::size_t bytes) {
                            self->guarded([&] { self->on_read(ec, bytes); });
                          }));
}

template <class Stream>
std::size_t BasicHttpConnection<Stream>::body_read_bytes() const {
  const boost::optional<std::uint64_t> left = parser_->content_length_remaining();
  if (!left) return body_read_size;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, header_read_size, body_read_size));
}

template <class Stream>
void BasicHttpConnection<Stream>::release_idle_storage() noexcept {
  if (!reading_) read_area_.release_above(idle_read_size);
  lent_area_.release_above(0);
  if (buffer_.size() == 0 && buffer_.capacity() > kept_body_capacity) buffer_.shrink_to_fit();
  release_if_large(pending_body_);
  release_if_large(response_text_);
  release_if_large(stream_out_);
}

template <class Stream>
void BasicHttpConnection<Stream>::on_read(const error_code& ec, std::size_t bytes) {
  reading_ = false;
  if (state_ == state::closed) return;
  if (state_ == state::streaming) {
    // Nothing more is read from a stream's client; its going away ends
    // the stream.
    if (ec) {
      close();
    } else {
      read_more(watch_read_size);
    }
    return;
  }
  if (state_ == state::closing) {
    discarded_ += bytes;
    if (ec || discarded_ > discard_limit_) {
      close();
      return;
    }
    if (phase_ == phase::body) {
      if (discarded_ < discard_rest_) {
        progress(bytes);
        read_more(body_read_size);
        return;
      }
      // The whole body has come: the linger after it, as after any answer.
      begin_phase(phase::none);
      deadline_.arm(linger_time, *this);
    }
    read_more(header_read_size);
    return;
  }
  if (bytes > 0) {
    received_any_ = true;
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
  // Outside a body, an area larger than an idle connection's goes once its
  // bytes are copied out: the next read may well be the idle one.
  if (unparsed_read_ == 0 && state_ != state::receiving_body && state_ != state::collecting_chunked) {
    read_area_.release_above(idle_read_size);
  }
  if (ec) {
    // The end of the client's sending side is not its going away: it may
    // still read the answers to what it sent. A reset or a failure is.
    if (ec == boost::asio::error::eof) {
      client_ended();
    } else {
      client_gone();
    }
    return;
  }
  // A request's header phase begins with its first byte that is not an
  // empty line before it (process_header).
  if (bytes > 0 && (state_ == state::reading_header || state_ == state::awaiting_broker ||
                    state_ == state::collecting_chunked || state_ == state::receiving_body)) {
    progress(bytes);  // of the request
  }
  resume();
}

template <class Stream>
void BasicHttpConnection<Stream>::client_ended() {
  peer_eof_ = true;
  watch_for_reset();
  if (state_ == state::awaiting_response && body_handed_over_) {
    if (std::chrono::steady_clock::now() - body_ended_at_ <= end_with_request_time) {
      cancel_waiting_request();
    } else {
      cancel_request();
    }
  }
  // What has come is served; a request that can no longer be completed
  // closes the connection.
  resume();
}

template <class Stream>
void BasicHttpConnection<Stream>::watch_for_reset() {
  if (state_ == state::closed) return;
  Transport<Stream>::async_wait_failure(socket_, [self = this->shared_from_this()](const error_code& ec) {
    self->guarded([&] {
      if (ec || self->state_ == state::closed) return;
      // Anything but a failure (urgent data) ends the watch, so that it
      // cannot wake the thread again and again.
      if (Transport<Stream>::failed(self->socket_)) self->client_gone();
    });
  });
}

template <class Stream>
void BasicHttpConnection<Stream>::process_header() {
  // Empty lines before the request line are skipped (for clients that end
  // a body with an extra CRLF); they count against the header limit.
  const std::size_t header_limit = config_->settings.max_header_bytes;
  const std::size_t skipped =
      leading_empty_lines(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
  buffer_.consume(skipped);
  skipped_empty_lines_ += skipped;
  if (skipped_empty_lines_ > header_limit) {
    fail(http::error::header_limit);
    return;
  }
  if (buffer_.size() == 0) {
    if (peer_eof_ || stopping_) {
      close();
      return;
    }
    if (skipped_empty_lines_ > 0) {
      // Nothing of a request has come yet: the connection is still idle.
      if (phase_ != phase::idle) begin_phase(phase::idle);
      first_byte_.reset();
    }
    read_more(header_read_size);
    return;
  }
  if (phase_ == phase::idle) begin_phase(phase::header, buffer_.size());
  const std::size_t limit = header_limit - skipped_empty_lines_;
  const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const auto end = find_header_end(bytes.substr(0, limit + 4));
  if (has_bare_line_feed(bytes.substr(0, end ? *end : std::min(bytes.size(), limit)))) {
    fail(http_error::bare_line_feed);
    return;
  }
  if (!end) {
    if (bytes.size() > limit) {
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

template <class Stream>
void BasicHttpConnection<Stream>::on_header() {
  begin_phase(phase::none);
  const RequestParser& p = *parser_;
  keep_alive_ = p.keep_alive();
  head_request_ = p.method() == http::verb::head;
  const RequestFields& fields = p.fields();

  if (!config_->host_policy.allows(field_value(fields, http::field::host))) {
    refuse(403, "forbidden: this Host is not served here",
           config_->host_policy.refusal_reason(field_value(fields, http::field::host),
                                               fields.find(http::field::host) != fields.end()));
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

template <class Stream>
void BasicHttpConnection<Stream>::parse_chunked() {
  while (!parser_->is_done()) {
    if (buffer_.size() == 0) {
      if (peer_eof_) {
        close();
        return;
      }
      read_more(body_read_size);
      return;
    }
    // A chunk header goes to the parser once it is whole, as a header
    // block does: its lines are checked as they come, and its length is
    // bounded.
    if (parser_->at_chunk_header()) {
      const ChunkHeaderScan scan = scan_chunk_header(
          std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()),
          parser_->chunk_data_begun());
      if (scan.state == ChunkHeaderScan::bare_line_feed) {
        fail(http_error::bare_line_feed, "in the chunked body: a chunk-size line, the last chunk or a trailer line");
        return;
      }
      if (scan.state == ChunkHeaderScan::incomplete) {
        if (buffer_.size() > config_->settings.max_header_bytes) {
          fail(http::error::header_limit, "a chunk header or trailer section longer than the header limit");
          return;
        }
        if (peer_eof_) {
          close();
          return;
        }
        read_more(body_read_size);
        return;
      }
    }
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (used > 0 && refused_as_busy(parser_->chunks().size())) return;
    if (ec == http::error::need_more) {
      if (used == 0) {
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

}  // namespace orv::master::detail
