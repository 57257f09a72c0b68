// Tells the requests and the log sink of a server whether the server still
// exists, so that a host call that finishes after the server is gone
// neither answers through the server's HTTP service (whose I/O service is
// gone with the server) nor calls the server's listeners, and so that a
// record that another thread is still logging when the server goes reaches
// none of its log listeners.
//
// Ownership: shared by the server, its log sink, its brokers and their
// requests. The server ends the lifetime in its destructor, after its last
// stop.
// Thread safety: any thread. run_if_alive calls run at the same time on
// several threads, and may nest on one thread (a request listener that
// logs); end() waits until none runs and lets none start after.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orv::in_veltra::detail {

class ServerLifetime {
 public:
  // Runs `action` while the server exists, holding off end() until it
  // returns; does nothing once the lifetime has ended. Returns whether it
  // ran. `action` must not call end().
  // Throws what `action` throws.
  template <class Action>
  bool run_if_alive(Action&& action) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!alive_) return false;
      ++running_;
    }
    const Leave leave{*this};
    action();
    return true;
  }

  // Ends the lifetime once every running action has returned.
  // Requires: not called from inside an action (it would wait for itself).
  void end() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    alive_ = false;
    ended_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  struct Leave {
    ServerLifetime& lifetime;
    ~Leave() {
      const std::lock_guard<std::mutex> lock(lifetime.mutex_);
      if (--lifetime.running_ == 0 && !lifetime.alive_) lifetime.ended_.notify_all();
    }
  };

  std::mutex mutex_;
  std::condition_variable ended_;
  bool alive_ = true;         // guarded by mutex_
  std::size_t running_ = 0;   // guarded by mutex_
};

}  // namespace orv::in_veltra::detail
