/*
 * Settles the body length once, at construction, then hands out views cut to it, so body() and
 * body_size() agree.
 */
#include "orv/master/request_broker/BufferedResponse.hpp"

#include <algorithm>
#include <utility>

namespace orv::master::request_broker {

BufferedResponse::BufferedResponse(boost::asio::io_service& io_service, boost::optional<std::size_t> size,
                                   std::unique_ptr<boost::asio::streambuf> body)
    : io_service_(io_service), body_(std::move(body)) {
  const std::size_t available = body_ ? body_->size() : 0;
  // A size of 10 with 4 readable bytes gives 4; a null body gives 0.
  size_ = size ? std::min(*size, available) : available;
}

std::vector<boost::asio::const_buffer> BufferedResponse::body() const {
  std::vector<boost::asio::const_buffer> buffers;
  if (!body_ || size_ == 0) return buffers;
  std::size_t left = size_;
  const auto data = body_->data();
  for (auto it = boost::asio::buffer_sequence_begin(data); it != boost::asio::buffer_sequence_end(data) && left > 0;
       ++it) {
    const boost::asio::const_buffer piece(*it);
    // No bytes are copied; with 5 left and a piece of 8, n is 5 and the loop ends.
    const std::size_t n = std::min(left, piece.size());
    buffers.emplace_back(piece.data(), n);
    left -= n;
  }
  return buffers;
}

std::size_t BufferedResponse::body_size() const { return size_; }

}  // namespace orv::master::request_broker
