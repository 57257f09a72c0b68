// The connection policy that keeps a started service running until its stop
// function is called. A service's continue function takes a connection
// policy and calls it once with a function that would end the service; a
// permanent connection ignores it. Stateless; thread-safe.
#pragma once

namespace orv::service::detail {

struct permanent_connection_t {
  template <class EndService>
  void operator()(const EndService&) const noexcept {}
};

}  // namespace orv::service::detail
