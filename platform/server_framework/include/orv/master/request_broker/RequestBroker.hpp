// The base of the object that the HTTP service asks, once per call request
// (POST /<component>/<function>), for the request object that serves it.
//
// The service calls start_request_impl on its I/O thread with the decoded
// component (UTF-16) and function names, a running work id, the body length
// (known before the call: chunked bodies are collected first) and the
// Content-Type header as it stands ("" when absent). The broker either
// throws a boost::system::system_error (ComponentNotFound, or a worker
// protocol code such as work_type_error), or calls `handler` with an error
// code, or calls it with success and a request factory. The service calls
// the factory once with its response handler, receives the Request, feeds it
// the body and waits for the response handler.
//
// Response handler: called exactly once per request, from any thread; with
// success and a Response (200 with that body), or with an error code and a
// null Response (an error status, see make_http_service.hpp), or with an
// error code and an ErrorReason (the same status, the reason's lines after
// the code's text; see ErrorReason.hpp). A thrown system_error may carry a
// reason the same way (`error_reason`).
//
// Local requests: before it reads a request's target as a call path, the
// service asks takes_local_request; a request the broker takes is served
// through serve_local_request instead of as a call (see LocalExchange.hpp).
// Brokers that serve nothing of their own keep the defaults.
//
// Records: the service hands over what it knows of each exchange once it
// is over, to the request when it wants it, else to the broker while
// records_wanted answers true (see ExchangeRecord.hpp).
//
// Ownership: intrusively counted (count starts at 0); the service holds the
// broker as long as it runs. Thread safety: the service calls
// start_request_impl from its one I/O thread; implementations that are
// shared between services must allow concurrent calls.
#pragma once

#include "orv/master/request_broker/LocalExchange.hpp"
#include "orv/master/request_broker/Request.hpp"
#include "orv/master/request_broker/Response.hpp"
#include "orv/service/WorkRequestIdentifier.hpp"

#include "fl/i18n/codecvt.hpp"

#include <boost/function.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::master::request_broker {

using response_handler_type =
    boost::function<void(const boost::system::error_code&, const boost::intrusive_ptr<Response>&)>;
using request_factory_type = boost::function<boost::intrusive_ptr<Request>(const response_handler_type&)>;
using request_handler_type = boost::function<void(const boost::system::error_code&, const request_factory_type&)>;

class RequestBroker : public boost::intrusive_ref_counter<RequestBroker, boost::thread_safe_counter> {
 public:
  // The body size limit of get_request_size_limit() unless overridden:
  // 256 MiB.
  static constexpr std::size_t default_request_size_limit = std::size_t{256} * 1024 * 1024;

  // Starts one call request; see the file comment.
  // Throws: boost::system::system_error carrying the failure's code.
  virtual void start_request_impl(const fl::ustring& component, const std::string& function,
                                  const orv::service::work_id_type& work_id, std::size_t length,
                                  const std::string& content_type, const request_handler_type& handler) = 0;

  virtual ~RequestBroker() = default;

  // The largest body, in bytes, the service accepts for this broker; larger
  // bodies are answered 413 before any byte is buffered.
  virtual std::size_t get_request_size_limit() const { return default_request_size_limit; }

  // What the broker serves, for the reasons of the answers to requests it
  // never sees (a path that is not a call path, a method other than POST):
  // plain-text lines, each ending in a newline. Empty by default.
  virtual std::string get_served_requests_text() const { return {}; }

  // Asked on the service's I/O thread before the body of a call request is
  // read, with its component and function (percent-decoded, UTF-8) and the
  // length its header announces, or, for a chunked body, with the bytes
  // collected so far, at the header and again as more arrive. A reason
  // (plain text that names the bound the request would pass) refuses the
  // request: it is answered 503 with Retry-After and never reaches
  // start_request_impl. A request that can never be served (no such
  // component or function, a body that can never fit) is refused for good
  // instead, by throwing the boost::system::system_error that
  // start_request_impl would throw: it is answered with that code (and its
  // error_reason), so that the client does not retry it. The service's own
  // bounds are checked after this. Empty, the default: not refused.
  // A broker that admits its calls in start_request_impl refuses there too,
  // with error_code::service_busy, in case the room went meanwhile.
  virtual boost::optional<std::string> get_busy_reason(const std::string& component, const std::string& function,
                                                       std::size_t body_bytes) const {
    (void)component;
    (void)function;
    (void)body_bytes;
    return boost::none;
  }

  // Whether the broker answers a request for `target` with `method` itself
  // (true) rather than as a call (false, the default). Asked on the
  // service's I/O thread for every request whose Host was accepted, before
  // its body is read.
  virtual bool takes_local_request(std::string_view /*method*/, std::string_view /*target*/) const {
    return false;
  }

  // Serves a request that takes_local_request took, once its body has been
  // read: answers through `exchange`, now or later, from any thread. What
  // it throws is answered 500 unknown_error, unless it answered already.
  // The default answers 404.
  virtual void serve_local_request(const boost::intrusive_ptr<LocalExchange>& exchange) {
    exchange->answer({404, "text/plain", "not_found: no such path\n", {}});
  }

  // Whether the service is to make the record of an exchange that got no
  // request object. Asked on the service's I/O thread as such an exchange
  // ends; cheap. False by default.
  virtual bool records_wanted() const { return false; }

  // The record of an exchange that got no request object (the service
  // refused it, or start_request_impl or the factory did), on the
  // service's I/O thread; the record of the others goes to their request
  // (Request::exchange_ended). The default drops it.
  virtual void exchange_ended(ExchangeRecord&& record) { (void)record; }
};

}  // namespace orv::master::request_broker
