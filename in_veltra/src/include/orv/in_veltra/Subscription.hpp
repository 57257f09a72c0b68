// The host's handle on one listener, returned by Server::listen_for_requests
// and Server::listen_for_log_events. Dropping every copy leaves the listener
// subscribed; only cancel (or the end of the server) ends it.
//
// Ownership: copies share one subscription; an empty (default-constructed)
// handle refers to none. Thread safety: any copy may be used from any
// thread, also while events are being delivered on others.
#pragma once

#include "orv/in_veltra/Export.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

namespace orv::in_veltra {

namespace detail {
class SubscriptionImpl;
}

class KYZOR_EXPORT Subscription {
 public:
  // An empty handle.
  Subscription() noexcept;
  // A handle on `impl`; used by the server when it subscribes a listener.
  explicit Subscription(boost::shared_ptr<detail::SubscriptionImpl> impl) noexcept;
  Subscription(const Subscription& other) noexcept;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(const Subscription& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  // False for an empty handle; otherwise whether the listener still
  // receives events (false after cancel and once the server is gone).
  bool is_active() const;

  // Unsubscribes the listener: it receives no event that begins after this
  // returns. No effect on an empty handle, after an earlier cancel or once
  // the server is gone.
  void cancel();

 private:
  boost::shared_ptr<detail::SubscriptionImpl> impl_;
};

}  // namespace orv::in_veltra
