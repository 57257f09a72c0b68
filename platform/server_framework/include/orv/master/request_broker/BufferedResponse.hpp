// A response whose whole body sits in a streambuf: the readable bytes of the
// streambuf (data()) are the body. Made by a request once its answer is
// written, on any thread.
//
// Ownership: takes the streambuf; borrows the io_service.
#pragma once

#include "orv/master/request_broker/Response.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/optional/optional.hpp>

#include <memory>

namespace orv::master::request_broker {

class BufferedResponse : public Response {
 public:
  // `size`: when present, only the first `size` readable bytes of `body` are
  // the body (all of them when fewer); when empty, all readable bytes are.
  // A null `body` is an empty body.
  BufferedResponse(boost::asio::io_service& io_service, boost::optional<std::size_t> size,
                   std::unique_ptr<boost::asio::streambuf> body);

  std::vector<boost::asio::const_buffer> body() const override;
  std::size_t body_size() const override;

  boost::asio::io_service& get_io_service() const noexcept { return io_service_; }

 private:
  boost::asio::io_service& io_service_;
  std::unique_ptr<boost::asio::streambuf> body_;
  std::size_t size_;
};

}  // namespace orv::master::request_broker
