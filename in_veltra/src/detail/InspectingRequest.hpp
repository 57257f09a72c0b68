// The request object that the inspector puts around a request it watches:
// passes every call through to the request it wraps, copies the body as it
// arrives when the history keeps it, and tells the inspector when the body
// is complete.
//
// Ownership: holds the wrapped request and the watch.
// Threads: the HTTP service's I/O thread, as for any request.
#pragma once

#include "detail/WatchedRequest.hpp"
#include "orv/master/request_broker/Request.hpp"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace orv::in_veltra::detail {

class InspectingRequest : public orv::master::request_broker::Request {
 public:
  InspectingRequest(boost::intrusive_ptr<orv::master::request_broker::Request> inner,
                    std::shared_ptr<WatchedRequest> watch);

  boost::asio::io_service& get_io_service() override { return inner_->get_io_service(); }
  optional_value_type get_optional_value() const override { return inner_->get_optional_value(); }
  void async_receive_body(const std::vector<boost::asio::const_buffer>& buffers,
                          receive_handler_type handler) override;
  void async_end_body(end_handler_type handler) override { inner_->async_end_body(std::move(handler)); }
  void cancel() override { inner_->cancel(); }
  void cancel_waiting() override { inner_->cancel_waiting(); }

 private:
  const boost::intrusive_ptr<orv::master::request_broker::Request> inner_;
  const std::shared_ptr<WatchedRequest> watch_;
  const std::size_t length_;  // announced
  const bool copy_body_;
  std::size_t received_ = 0;
  CapturedBytes body_;   // the copy, while it arrives
  char* room_ = nullptr;  // where the next bytes of the copy go
};

}  // namespace orv::in_veltra::detail
