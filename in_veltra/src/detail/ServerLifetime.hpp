// Tells the requests of a server whether the server still exists, so that
// a host call that finishes after the server is gone neither answers
// through the server's HTTP service (whose I/O service is gone with the
// server) nor calls the server's request listeners.
//
// Ownership: shared by the server, its brokers and their requests. The
// server ends the lifetime in its destructor, after its last stop.
// Thread safety: any thread. run_if_alive calls run at the same time on
// several threads; end() waits until none runs and lets none start after.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace orv::in_veltra::detail {

class ServerLifetime {
 public:
  // Runs `action` while the server exists, holding off end() until it
  // returns; does nothing once the lifetime has ended. Returns whether it
  // ran. `action` must not call end().
  // Throws what `action` throws.
  template <class Action>
  bool run_if_alive(Action&& action) {
    const std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!alive_) return false;
    action();
    return true;
  }

  // Ends the lifetime once every running action has returned.
  void end() noexcept {
    const std::unique_lock<std::shared_mutex> lock(mutex_);
    alive_ = false;
  }

 private:
  std::shared_mutex mutex_;
  bool alive_ = true;  // guarded by mutex_
};

}  // namespace orv::in_veltra::detail
