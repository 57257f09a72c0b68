// The body of a successful call's answer, as a request hands it to the HTTP
// service through the response handler. The service sends the bytes as the
// 200 response body, with the request's Content-Type.
//
// Ownership: intrusively counted (count starts at 0); the service holds the
// response until the body is written. Thread safety: a response is made on
// any thread and then read only by the service's I/O thread; its bytes do
// not change once it has been handed over.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstddef>
#include <vector>

namespace orv::master::request_broker {

class Response : public boost::intrusive_ref_counter<Response, boost::thread_safe_counter> {
 public:
  virtual ~Response() = default;

  // The body bytes, in order. They stay valid and unchanged as long as the
  // response lives.
  virtual std::vector<boost::asio::const_buffer> body() const = 0;
  // The number of bytes in body().
  virtual std::size_t body_size() const = 0;
  // Appends the pieces of body() to `out`, for a writer that gathers them
  // into a list of its own; responses override it to do so without a list
  // of their own in between. Throws: std::bad_alloc.
  virtual void append_body(std::vector<boost::asio::const_buffer>& out) const {
    const std::vector<boost::asio::const_buffer> pieces = body();
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
};

}  // namespace orv::master::request_broker
