// One call request as the HTTP service sees it, made by the request factory
// that a broker hands over. The service feeds it the body and learns the
// answer through the response handler given to the factory.
//
// The service's calls, all on the service's I/O thread:
//   - async_receive_body once per piece of body, in order, each after the
//     previous piece's handler ran (never two outstanding);
//   - async_end_body once, after the last piece (also for an empty body);
//   - cancel_waiting at most once, after async_end_body, when the client
//     has ended its sending side with its request and waits for the answer;
//   - cancel at most once, when the client went away (a reset, or an end of
//     its sending side after it had waited a while) or the service stops
//     before the request was answered;
//   - exchange_began once, right after the factory made the request, and
//     exchange_ended at most once, when the exchange ended other than with
//     the request's own answer, both only when wants_record said so then
//     (see ExchangeRecord.hpp).
// Handlers may be called from any thread (the service carries them over to
// its own thread), exactly once each.
//
// Ownership: intrusively counted, count starting at 0. The service holds the
// request until it has been answered or cancelled.
#pragma once

#include "orv/master/request_broker/ExchangeRecord.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orv::master::request_broker {

class Request : public boost::intrusive_ref_counter<Request, boost::thread_safe_counter> {
 public:
  using receive_handler_type = boost::function<void(const boost::system::error_code&, std::size_t)>;
  using end_handler_type = boost::function<void(const boost::system::error_code&)>;
  // A value a request may attach for the service; no service behaviour
  // depends on it.
  using optional_value_type = boost::optional<std::string>;

  virtual ~Request() = default;

  // The io_service the request's own work runs on.
  virtual boost::asio::io_service& get_io_service() = 0;
  // Empty unless the request supplies a value.
  virtual optional_value_type get_optional_value() const = 0;
  // Takes the bytes of `buffers` (valid only during the call: the request
  // copies what it keeps), then calls `handler` with success and the number
  // of bytes taken, or with an error.
  virtual void async_receive_body(const std::vector<boost::asio::const_buffer>& buffers,
                                  receive_handler_type handler) = 0;
  // Tells the request that the body is complete; calls `handler` once.
  virtual void async_end_body(end_handler_type handler) = 0;
  // Asks the request to abandon its work; it still calls its response
  // handler once (with any result), or not at all if it never can.
  virtual void cancel() = 0;
  // Asks the request to abandon its work only if that work waits behind
  // other work and has not begun; it then calls its response handler once,
  // as after cancel. Work that runs, or that nothing waits before, goes on
  // and is answered. The default does nothing.
  virtual void cancel_waiting() {}
  // Whether the request wants the record of its exchange; asked right
  // after the factory made it, and as its exchange ends. False by default.
  virtual bool wants_record() const noexcept { return false; }
  // How the request came: the request line, the peer, the first byte's
  // time (see ExchangeRecord.hpp). The default drops it.
  virtual void exchange_began(RequestOpening&& opening) noexcept { (void)opening; }
  // What the client was sent instead of the request's own answer, or why
  // it was sent nothing. The default drops it.
  virtual void exchange_ended(ExchangeRecord&& record) noexcept { (void)record; }
};

}  // namespace orv::master::request_broker
