// Where a server's request records go: its record listeners
// (Server::listen_for_records) and its record tap, if it has one. The
// brokers ask it whether records are wanted, so that nothing is made
// while nobody listens, and the requests hand it their finished traces.
// It also numbers the server runs: each start takes the next number of
// the process.
//
// Ownership: shared by the server, its brokers and the drafts of their
// requests; the listeners run only while the server's lifetime lasts.
// Thread safety: every operation may be called from any thread. The
// record signal has its own mutex and calls its listeners outside it.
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

namespace orv::in_veltra::detail {

using RecordSignal = boost::signals2::signal<void(const RequestRecord&)>;

class RequestRecorder {
 public:
  // A recorder whose listeners run while `lifetime` lasts (null: always),
  // with `tap` (null: none).
  RequestRecorder(boost::shared_ptr<ServerLifetime> lifetime, std::shared_ptr<RecordTap> tap);
  RequestRecorder(const RequestRecorder&) = delete;
  RequestRecorder& operator=(const RequestRecorder&) = delete;

  // Subscribes `listener` (already guarded: it must not throw); its
  // subscription calls listener_gone() when it is cancelled.
  boost::signals2::connection connect(const RecordListener& listener);
  void listener_gone() noexcept { listeners_.fetch_sub(1, std::memory_order_relaxed); }

  // Whether a record is wanted now: a listener is subscribed, or the tap
  // wants records. A request accepted while none is wanted gets none.
  bool wanted() const noexcept;
  RecordTap* tap() const noexcept { return tap_.get(); }
  // The server's lifetime; null when it has none.
  ServerLifetime* lifetime() const noexcept { return lifetime_.get(); }

  // Hands `trace` to the tap, then its record to the listeners, on the
  // calling thread, while the server lives.
  void emit(const RequestTrace& trace) noexcept;

  // The number of a new server run: 1 for the first start in the process,
  // then one more at each start of any server.
  static std::uint64_t begin_run() noexcept;

 private:
  const boost::shared_ptr<ServerLifetime> lifetime_;
  const std::shared_ptr<RecordTap> tap_;
  RecordSignal signal_;
  // The listeners subscribed and not cancelled, so that asking whether
  // records are wanted takes no lock.
  std::atomic<std::size_t> listeners_{0};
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
