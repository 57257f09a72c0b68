#include "detail/InspectingRequest.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace orv::in_veltra::detail {

// The record's size, copy mark and kept body were set before the watch was
// handed out and do not change. A body the record holds already (a
// replay's, shared with the history) is not copied again.
InspectingRequest::InspectingRequest(boost::intrusive_ptr<orv::master::request_broker::Request> inner,
                                     std::shared_ptr<WatchedRequest> watch)
    : inner_(std::move(inner)),
      watch_(std::move(watch)),
      length_(watch_->record.body_bytes),
      copy_body_(watch_->record.copy_body && !watch_->record.body) {}

void InspectingRequest::async_receive_body(const std::vector<boost::asio::const_buffer>& buffers,
                                           receive_handler_type handler) {
  const std::size_t size = boost::asio::buffer_size(buffers);
  if (copy_body_) {
    if (!body_) std::tie(body_, room_) = CapturedBytes::allocate(length_);
    for (const auto& piece : buffers) {
      const auto copied = static_cast<std::size_t>(room_ - body_.data.get());
      const std::size_t n = std::min(piece.size(), length_ - copied);
      std::memcpy(room_, piece.data(), n);
      room_ += n;
    }
  }
  received_ += size;
  // Noted before the last piece goes on, since with it the request hands
  // its call to the host.
  if (received_ == length_ && size > 0) watch_->body_complete(std::move(body_));
  inner_->async_receive_body(buffers, std::move(handler));
}

}  // namespace orv::in_veltra::detail
