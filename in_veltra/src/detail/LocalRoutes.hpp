// The routes a server serves itself beside the calls, through the HTTP
// service's local-request hook (RequestBroker::takes_local_request and
// serve_local_request): the broker of each start hands such requests to
// the server's LocalRoutes, if it has any, with a starter through which
// they may run calls of their own (a replay of an earlier request), taken
// in as any call is.
//
// Thread safety: takes and serve are called on the HTTP service's I/O
// thread; an implementation may answer its exchanges from any thread.
#pragma once

#include "detail/RequestTrace.hpp"
#include "orv/master/request_broker/LocalExchange.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orv::in_veltra::detail {

// Starts a request as the broker's start_request_impl does (admitted as a
// direct call is), on the service's I/O thread, and returns its number. A
// replay passes the body its history keeps as `kept_body`, which the new
// request's record then shares instead of copying (null: none).
// Throws what start_request_impl throws.
using RequestStarter = std::function<std::uint64_t(
    const std::string& component, const std::string& function, std::size_t length,
    const std::string& content_type, const orv::master::request_broker::request_handler_type& handler,
    const CapturedBytes* kept_body)>;

class LocalRoutes {
 public:
  virtual ~LocalRoutes() = default;

  // Whether the request for `target` with `method` is served here.
  virtual bool takes(std::string_view method, std::string_view target) const = 0;
  // Answers `exchange` (a request that takes() took); `start_request`
  // stays valid as long as the broker, which a request started through it
  // does not need.
  virtual void serve(const boost::intrusive_ptr<orv::master::request_broker::LocalExchange>& exchange,
                     const RequestStarter& start_request) = 0;
};

}  // namespace orv::in_veltra::detail
