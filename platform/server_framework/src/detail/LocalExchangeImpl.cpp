/*
 * Carries what a broker produces from its calling thread to the connection by posting handlers to
 * the io_service. A reply is either one answer or a stream: begin_stream opens it, write and end
 * queue work under the mutex, and one pending flush covers all that has gathered. The connection
 * then drains with take_queued and reports progress through written. The posted handlers hold the
 * connection weakly, so they do nothing once it is gone.
 */
#include "LocalExchangeImpl.hpp"

#include "HttpServiceImpl.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

namespace orv::master::request_broker {

boost::optional<std::string> LocalRequest::field(std::string_view name) const {
  for (const auto& entry : fields) {
    if (boost::beast::iequals(entry.first, boost::beast::string_view(name.data(), name.size()))) return entry.second;
  }
  return boost::none;
}

}  // namespace orv::master::request_broker

namespace orv::master::detail {

LocalExchangeImpl::LocalExchangeImpl(boost::asio::io_service& io_service, std::weak_ptr<LocalExchangeTarget> connection,
                                     std::uint64_t exchange, request_broker::LocalRequest request)
    : io_service_(io_service),
      connection_(std::move(connection)),
      exchange_(exchange),
      request_(std::move(request)) {}

void LocalExchangeImpl::answer(request_broker::LocalAnswer answer) {
  // The first of answer, begin_stream and mark_ended to set this flag wins; later replies are
  // dropped silently.
  if (answered_.exchange(true)) return;
  boost::asio::post(io_service_, [connection = connection_, exchange = exchange_, answer = std::move(answer)] {
    if (auto self = connection.lock()) self->on_local_answer(exchange, answer);
  });
}

void LocalExchangeImpl::begin_stream(request_broker::LocalAnswer head, request_broker::StreamHeartbeat heartbeat) {
  if (answered_.exchange(true)) return;
  {
    const std::lock_guard lock(mutex_);
    // mark_ended can run between the exchange above and this lock; streaming_ then stays false, so
    // write keeps returning false.
    if (ended_) return;
    streaming_ = true;
  }
  boost::asio::post(io_service_, [connection = connection_, exchange = exchange_, head = std::move(head),
                                   heartbeat = std::move(heartbeat)] {
    if (auto self = connection.lock()) self->on_stream_begun(exchange, head, heartbeat);
  });
}

bool LocalExchangeImpl::write(std::string bytes) {
  const std::lock_guard lock(mutex_);
  if (!streaming_ || ended_ || end_requested_) return false;
  queued_ += bytes.size();
  queue_ += bytes;
  request_flush();
  return true;
}

std::size_t LocalExchangeImpl::queued_bytes() const {
  const std::lock_guard lock(mutex_);
  return queued_;
}

void LocalExchangeImpl::end() {
  const std::lock_guard lock(mutex_);
  if (!streaming_ || ended_ || end_requested_) return;
  // A flush is requested even with nothing queued, so that the connection is woken to see the end.
  end_requested_ = true;
  request_flush();
}

bool LocalExchangeImpl::ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

std::string LocalExchangeImpl::take_queued() {
  const std::lock_guard lock(mutex_);
  // Cleared under the same lock as the swap, so a write arriving afterwards posts a new flush and
  // its bytes are not stranded.
  flush_posted_ = false;
  std::string taken;
  taken.swap(queue_);
  return taken;
}

void LocalExchangeImpl::written(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  // Taken bytes count until written: after write of 100 and take_queued, written(60) leaves 40.
  // The clamp stops a report arriving after mark_ended from wrapping below zero.
  queued_ -= std::min(bytes, queued_);
}

bool LocalExchangeImpl::end_requested() const {
  const std::lock_guard lock(mutex_);
  return end_requested_;
}

void LocalExchangeImpl::mark_ended() noexcept {
  answered_ = true;
  const std::lock_guard lock(mutex_);
  ended_ = true;
  queue_.clear();
  queued_ = 0;
}

void LocalExchangeImpl::request_flush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  boost::asio::post(io_service_, [connection = connection_, exchange = exchange_] {
    if (auto self = connection.lock()) self->flush_stream(exchange);
  });
}

}  // namespace orv::master::detail
