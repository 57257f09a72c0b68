// The shared state of one subscription: the signal connection of one
// listener, and what its signal's owner is to be told when the listener is
// cancelled (a count of listeners it keeps). Destroying it leaves the
// listener connected.
//
// Thread safety: every operation may be called from any thread; the
// connection has its own lock.
#pragma once

#include <boost/function.hpp>
#include <boost/signals2/connection.hpp>

#include <atomic>

namespace orv::in_veltra::detail {

class SubscriptionImpl {
 public:
  explicit SubscriptionImpl(boost::signals2::connection connection) noexcept
      : connection_(std::move(connection)) {}
  // The same, calling `on_cancel` once, when cancel ends the connected
  // listener. `on_cancel` must not throw.
  SubscriptionImpl(boost::signals2::connection connection, boost::function<void()> on_cancel) noexcept
      : connection_(std::move(connection)), on_cancel_(std::move(on_cancel)) {}

  // Whether the listener is still connected; false once its signal is gone.
  bool is_active() const noexcept { return connection_.connected(); }
  // Disconnects the listener; no effect when it is no longer connected.
  void cancel() noexcept {
    if (!connection_.connected()) return;
    connection_.disconnect();
    if (!on_cancel_.empty() && !cancelled_.exchange(true)) on_cancel_();
  }

 private:
  boost::signals2::connection connection_;
  const boost::function<void()> on_cancel_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace orv::in_veltra::detail
