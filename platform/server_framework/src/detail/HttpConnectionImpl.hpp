// The definitions of BasicHttpConnection's members, for the source that
// instantiates it: HttpConnection.cpp for the service's TCP socket, the
// connection tests for their in-memory stream. The parts, in order:
// reading the request (HttpConnectionReading.ipp), serving it
// (HttpConnectionRequest.ipp), answering and closing
// (HttpConnectionAnswer.ipp); they rely on what this file includes and
// defines.
#pragma once

#include "HttpConnection.hpp"
#include "HttpServiceImpl.hpp"
#include "ResponseHead.hpp"
#include "quoted.hpp"

#include "orv/i18n/ustring.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/master/request_broker/error_code.hpp"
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
#include <charconv>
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
// What a connection waiting for a request reads into (see read_more), and
// what it reads while it only watches the client (for its going away, or
// the next pipelined request) while a request is served or a stream goes out.
constexpr std::size_t idle_read_size = 2 * 1024;
constexpr std::size_t watch_read_size = idle_read_size;
// While a request waits for its answer the connection keeps reading, to see
// the client go away; it stops once this much is waiting in the buffer.
constexpr std::size_t watch_buffer_limit = 1024 * 1024;
// After an answer with "Connection: close" the connection drops what the
// client still sends, so that closing does not reset the connection before
// the client has read the answer; for at most this long and this much.
constexpr std::chrono::milliseconds linger_time{2000};
constexpr std::size_t linger_bytes = 1024 * 1024;
// At the connection limit, a connection that has never sent a byte may be
// closed once it has been open for a tenth of idle_before_eviction; one kept
// alive after an answer once that answer is five times it old.
constexpr int never_sent_idle_divisor = 10;
constexpr int kept_alive_idle_factor = 5;
// How long an evicted connection drops what its client still sends.
constexpr std::chrono::milliseconds evicted_linger_time{500};
// A request or answer is ranked for eviction by its average rate only once
// it has gone on this long: before, its rate says nothing.
constexpr std::chrono::milliseconds rank_min_age{100};
// The byte count beyond which the minimum rate grants no more time (keeps
// the deadline arithmetic far from overflow).
constexpr std::uint64_t rate_bytes_cap = std::uint64_t{1} << 40;
// A client that ends its sending side within this long of its request's
// end ended it with the request (it half-closes once it has sent it, as
// `nc -N` does) and waits for the answer; one that ends it later has given
// up waiting (curl -m, a timeout, Ctrl-C: an ordinary close, which TCP does
// not tell from a half-close).
constexpr std::chrono::milliseconds end_with_request_time{250};
// How long the only connection of the service waits on the I/O thread for
// the answer of a request it has handed over (see await_answer_briefly).
constexpr std::chrono::microseconds answer_spin_time{50};

// A parser's string for the body bytes that come with a header block keeps
// its storage for the next exchange up to this size.
constexpr std::size_t kept_body_capacity = 4096;

// Gives back the storage of `text` when it is larger than a small answer's.
void release_if_large(std::string& text) noexcept {
  if (text.capacity() > kept_body_capacity) std::string().swap(text);
}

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

}  // namespace orv::master::detail

#include "HttpConnectionReading.ipp"
#include "HttpConnectionRequest.ipp"
#include "HttpConnectionAnswer.ipp"
