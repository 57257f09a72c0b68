// Where a server's request records go: its record listeners
// (Server::listen_for_records) and its record tap, if it has one. The
// brokers ask it whether records are wanted, so that nothing is made
// while nobody listens, and the requests hand it their finished traces.
// It also numbers the server runs: each start takes the next number of
// the process.
//
// The listeners are kept in a list that is copied when one comes or goes
// and read whole by each record (its own mutex, held only to take the
// list; the listeners are called outside it, in subscription order): a
// record costs a lock and a call per listener, where a signal would lock
// each slot. Each listener's Subscription holds a connection of a signal
// of the recorder's that is never emitted: it tells whether the listener
// is subscribed, and reports inactive once the recorder is gone.
//
// Ownership: shared by the server, its brokers and the drafts of their
// requests; the listeners run only while the server's lifetime lasts.
// Thread safety: every operation may be called from any thread.
#pragma once

#include "detail/RecordTap.hpp"
#include "detail/RequestTrace.hpp"
#include "detail/ServerLifetime.hpp"
#include "orv/in_veltra/RequestRecord.hpp"
#include "orv/master/request_broker/ExchangeRecord.hpp"

#include <boost/signals2/signal.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orv::in_veltra::detail {

class RequestRecorder {
 public:
  // A recorder whose listeners run while `lifetime` lasts (null: always),
  // with `tap` (null: none).
  RequestRecorder(boost::shared_ptr<ServerLifetime> lifetime, std::shared_ptr<RecordTap> tap);
  RequestRecorder(const RequestRecorder&) = delete;
  RequestRecorder& operator=(const RequestRecorder&) = delete;

  // A subscribed listener: its connection, for its Subscription, and its
  // number, for disconnect().
  struct Connection {
    boost::signals2::connection connection;
    std::uint64_t id;
  };
  // Subscribes `listener` (already guarded: it must not throw); its
  // subscription calls disconnect() when it is cancelled.
  // Throws std::bad_alloc.
  Connection connect(RecordListener listener);
  void disconnect(std::uint64_t id) noexcept;

  // Whether a record is wanted now: a listener is subscribed, or the tap
  // wants records. A request accepted while none is wanted gets none.
  bool wanted() const noexcept;
  RecordTap* tap() const noexcept { return tap_.get(); }
  // The server's lifetime; null when it has none.
  ServerLifetime* lifetime() const noexcept { return lifetime_.get(); }

  // Hands `trace` to the tap, then its record to the listeners, on the
  // calling thread, while the server lives.
  void emit(const RequestTrace& trace) noexcept;
  // Hands `record` to the listeners alone (a request the tap did not
  // watch).
  void emit(const RequestRecord& record) noexcept;

  // The number of a new server run: 1 for the first start in the process,
  // then one more at each start of any server.
  static std::uint64_t begin_run() noexcept;

 private:
  const boost::shared_ptr<ServerLifetime> lifetime_;
  struct Slot {
    std::uint64_t id;
    RecordListener listener;
  };
  using Slots = std::vector<Slot>;

  void call_listeners(const RequestRecord& record) noexcept;

  const std::shared_ptr<RecordTap> tap_;
  std::mutex mutex_;
  std::shared_ptr<const Slots> slots_ = std::make_shared<const Slots>();  // guarded by mutex_
  std::uint64_t next_id_ = 0;                                              // guarded by mutex_
  // The number of slots, so that asking whether records are wanted takes
  // no lock.
  std::atomic<std::size_t> listeners_{0};
  // Never emitted: its connections are the subscriptions' handles.
  boost::signals2::signal<void()> handles_;
};

// Puts what the HTTP service reports of an exchange into `record`: the
// request line, the peer, the content type, the answer and the sizes. The
// names and the number stay as they are unless `record` has none.
void take_exchange(RequestRecord& record, orv::master::request_broker::ExchangeRecord& exchange);
// Only the answer: its status, code, message, reason and size.
void take_answer(RequestRecord& record, orv::master::request_broker::ExchangeRecord& exchange);

// The outcome of a request that got no host call, from how its exchange
// ended.
RequestOutcome outcome_without_call(const orv::master::request_broker::ExchangeRecord& exchange) noexcept;

// The wall-clock time of the steady-clock time `at` (in the past).
std::chrono::system_clock::time_point wall_time_of(std::chrono::steady_clock::time_point at) noexcept;

}  // namespace orv::in_veltra::detail
