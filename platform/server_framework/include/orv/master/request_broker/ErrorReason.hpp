// The reason of an error answer: plain-text lines (UTF-8) that the HTTP
// service writes after the error's leading "code: message" line, so that
// the client learns why its request was refused. The status and the
// leading line stay those of the error code; a reason only adds lines.
//
// A reason reaches the service in one of two ways:
//   - attached as `error_reason` (Boost.Exception) to the
//     boost::system::system_error that start_request_impl, a request
//     factory or Request::async_receive_body throws;
//   - as an ErrorReason handed to the response handler together with the
//     error code (a null Response still means no reason).
// The service writes at most max_error_reason_bytes of it.
//
// Thread safety: an ErrorReason is made on any thread and then only read.
#pragma once

#include "orv/master/request_broker/Response.hpp"

#include <boost/exception/error_info.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orv::master::request_broker {

// The reason carried by a thrown refusal.
using error_reason = boost::error_info<struct error_reason_tag, std::string>;

// The most of a reason that an answer carries; a longer one is cut.
inline constexpr std::size_t max_error_reason_bytes = 4096;

// A Response whose bytes are the reason of an error answer.
class ErrorReason : public Response {
 public:
  explicit ErrorReason(std::string text) : text_(std::move(text)) {}

  std::vector<boost::asio::const_buffer> body() const override {
    return {boost::asio::const_buffer(text_.data(), text_.size())};
  }
  std::size_t body_size() const override { return text_.size(); }

  const std::string& text() const noexcept { return text_; }

 private:
  const std::string text_;
};

}  // namespace orv::master::request_broker
