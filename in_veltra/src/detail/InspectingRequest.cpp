#include "detail/InspectingRequest.hpp"

#include <boost/asio/buffer.hpp>

namespace orv::in_veltra::detail {

InspectingRequest::InspectingRequest(boost::intrusive_ptr<orv::master::request_broker::Request> inner,
                                     std::shared_ptr<Inspector> inspector, std::shared_ptr<RequestRecord> record,
                                     std::size_t length, bool copy_body)
    : inner_(std::move(inner)),
      inspector_(std::move(inspector)),
      record_(std::move(record)),
      length_(length),
      copy_body_(copy_body) {}

void InspectingRequest::async_receive_body(const std::vector<boost::asio::const_buffer>& buffers,
                                           receive_handler_type handler) {
  const std::size_t size = boost::asio::buffer_size(buffers);
  if (copy_body_) {
    if (body_.empty()) body_.reserve(length_);
    for (const auto& piece : buffers) body_.append(static_cast<const char*>(piece.data()), piece.size());
  }
  received_ += size;
  inner_->async_receive_body(buffers, std::move(handler));
  if (received_ == length_ && size > 0) inspector_->body_complete(record_, std::move(body_));
}

}  // namespace orv::in_veltra::detail
