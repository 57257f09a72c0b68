// The function handed to the serializers (and used directly for error
// answers): turns a size and an error code or body writer into the answer
// of the HTTP service's response handler. The first answer is the only
// one; later calls do nothing.
//
// It holds only the request's FEvalInfo (the handler and the answered flag
// live there), so that copies of it cost no allocation.
// Threads: any; the answered flag makes the first answer the only one.
#pragma once

#include "detail/FEvalInfo.hpp"
#include "orv/master/request_broker/Response.hpp"
#include "orv/plugins/api/FEvalSerializer.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace orv::in_veltra::detail {

class ResponseCallback {
 public:
  explicit ResponseCallback(boost::shared_ptr<FEvalInfo> info) : info_(std::move(info)) {}

  void operator()(std::size_t size,
                  const orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>& answer) const;

  // Answers with `code`, and `reason` on the lines after the code's text.
  void answer(orv::worker_protocol::error_code code, std::string reason = {}) const;

  bool answered() const noexcept { return info_->answered.load(); }

 private:
  // Has the writer write `size` bytes into `body` and commits them; false
  // when it failed and the request has been answered with
  // serialization_error.
  template <class Streambuf>
  bool write_body(Streambuf& body, std::size_t size, const orv::plugins::api::body_writer_type& writer) const;

  // Has the writer write `size` bytes into `reserved` (room for at least
  // that many); false when it failed and the request has been answered with
  // serialization_error.
  template <class Buffers>
  bool write_into(const Buffers& reserved, std::size_t size, const orv::plugins::api::body_writer_type& writer) const;

  void respond(const boost::system::error_code& ec,
               const boost::intrusive_ptr<orv::master::request_broker::Response>& response) const;

  boost::shared_ptr<FEvalInfo> info_;
};

}  // namespace orv::in_veltra::detail
