// The shared state of one subscription: the signal connection of one
// listener. Destroying it leaves the listener connected.
//
// Thread safety: every operation may be called from any thread; the
// connection has its own lock.
#pragma once

#include <boost/signals2/connection.hpp>

namespace orv::in_veltra::detail {

class SubscriptionImpl {
 public:
  explicit SubscriptionImpl(boost::signals2::connection connection) noexcept
      : connection_(std::move(connection)) {}

  // Whether the listener is still connected; false once its signal is gone.
  bool is_active() const noexcept { return connection_.connected(); }
  // Disconnects the listener; no effect when it is no longer connected.
  void cancel() noexcept { connection_.disconnect(); }

 private:
  boost::signals2::connection connection_;
};

}  // namespace orv::in_veltra::detail
