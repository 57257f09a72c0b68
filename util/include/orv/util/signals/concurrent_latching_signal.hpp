#pragma once

// The thread-safe form of the latching signal: it may be fired, connected to
// and reset from any thread at the same time. The server's stopping signal
// is one; every running request connects its cancel action to it.
//
// Ownership: owns its inner Boost.Signals2 signal and, once fired, a copy of
// the firing's arguments; held by shared handle where several owners need it.
// Thread safety: every operation may be called from any thread. `mutex_`
// guards the state only; no slot is ever called while it is held, so slots
// may connect to, fire or reset this signal themselves.

#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/variant.hpp>

#include "orv/util/signals/latching_signal.hpp"

// g++ 12 reports boost::variant's switch between alternatives, inlined here,
// as a possibly uninitialized read (a false positive); the variant's storage
// is always initialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orv::util::signals {

namespace detail {

// The deferred action of a connect to an unfired signal: the slot was
// connected under the mutex; the action yields that connection.
struct return_connection {
  boost::optional<boost::signals2::connection> operator()() const {
    return connection;
  }

  boost::signals2::connection connection;
};

// The deferred action of a connect to a fired signal: after the mutex is
// released it calls the slot with a copy of the firing's arguments and
// yields no connection. `slot` is the caller's slot and lives until the
// action has run.
template <class Slot, class Parameters>
struct invoke_slot_and_return_none {
  boost::optional<boost::signals2::connection> operator()() const {
    invoke_latched_slot(*slot, parameters);
    return boost::none;
  }

  const Slot* slot;
  Parameters parameters;
};

// Chooses, under the signal's mutex, what a connect does once the mutex is
// released: connecting happens at once (the inner signal guards its own slot
// list), calling a slot is deferred.
template <class Signal, class Parameters>
class deferred_connect_visitor
    : public boost::static_visitor<boost::variant<
          return_connection,
          invoke_slot_and_return_none<typename Signal::slot_type, Parameters>>> {
 public:
  using slot_type = typename Signal::slot_type;
  using action_type =
      boost::variant<return_connection,
                     invoke_slot_and_return_none<slot_type, Parameters>>;

  explicit deferred_connect_visitor(const slot_type& slot) : slot_(slot) {}

  action_type operator()(const boost::shared_ptr<Signal>& signal) const {
    return return_connection{signal->connect(slot_)};
  }

  action_type operator()(const Parameters& fired) const {
    return invoke_slot_and_return_none<slot_type, Parameters>{&slot_, fired};
  }

 private:
  const slot_type& slot_;
};

}  // namespace detail

template <class Signature, bool Locking = true>
class concurrent_latching_signal;

// A concurrent latching signal of the signature void(Args...). `Locking` must
// be true: the inner signal is called outside `mutex_` while other threads
// may disconnect from it, so it needs its own mutex.
template <class... Args, bool Locking>
class concurrent_latching_signal<void(Args...), Locking> {
  static_assert(Locking,
                "concurrent_latching_signal needs an inner signal with a mutex");

 public:
  using signal_type = detail::latched_signal_type<Locking, Args...>;
  using slot_type = typename signal_type::slot_type;
  using connection = boost::signals2::connection;
  using parameters = detail::latched_parameters<Args...>;

  // A new concurrent latching signal has not fired.
  // Throws std::bad_alloc.
  concurrent_latching_signal() : state_(boost::make_shared<signal_type>()) {}

  concurrent_latching_signal(const concurrent_latching_signal&) = delete;
  concurrent_latching_signal& operator=(const concurrent_latching_signal&) =
      delete;

  // Not fired: connects `slot` and returns its connection; a firing that
  // follows calls it. Fired: calls `slot` in this thread, after the mutex is
  // released, with the arguments of the firing, and returns no connection.
  // Either way a connected slot is called exactly once, unless it is
  // disconnected or the signal is reset before the firing.
  // Throws std::bad_alloc, and whatever `slot` throws when called at once.
  boost::optional<connection> connect(const slot_type& slot) {
    using visitor = detail::deferred_connect_visitor<signal_type, parameters>;
    boost::optional<typename visitor::action_type> action;
    {
      const boost::lock_guard<boost::mutex> lock(mutex_);
      action = boost::apply_visitor(visitor(slot), state_);
    }
    return boost::apply_visitor([](const auto& act) { return act(); },
                                *action);
  }

  // Fires: under the mutex, takes a second handle to the inner signal and
  // switches to the fired state; then, outside the mutex, calls the slots
  // connected before the switch. A connect that comes after the switch sees
  // the fired state and calls its slot itself.
  // Requires: the slots do not throw. If one does, its exception leaves this
  // call, the signal stays fired, and the slots after it are not called.
  // Throws std::logic_error "concurrent latching signal fired again without
  // reset", changing nothing, when it has already fired since the last
  // reset; std::bad_alloc, changing nothing.
  void operator()(Args... args) {
    // Built outside the mutex; after the swap it holds the previous state,
    // which is destroyed outside the mutex too.
    state_type next{parameters(args...)};
    boost::shared_ptr<signal_type> signal;
    {
      const boost::lock_guard<boost::mutex> lock(mutex_);
      auto* current = boost::get<boost::shared_ptr<signal_type>>(&state_);
      if (current == nullptr) {
        throw std::logic_error(
            "concurrent latching signal fired again without reset");
      }
      signal = *current;
      state_.swap(next);
    }
    (*signal)(args...);
  }

  // Whether the signal has fired since it was made or last reset.
  bool fired() const {
    const boost::lock_guard<boost::mutex> lock(mutex_);
    return boost::get<parameters>(&state_) != nullptr;
  }

  // Makes the signal a fresh, unfired one, whatever its state. Earlier
  // connections are disconnected (a firing already under way in another
  // thread still calls the slots it has taken) and stored arguments are
  // discarded. The new signal is built and the old state destroyed outside
  // the mutex.
  // Throws std::bad_alloc, changing nothing.
  void reset() {
    state_type previous(boost::make_shared<signal_type>());
    {
      const boost::lock_guard<boost::mutex> lock(mutex_);
      state_.swap(previous);
    }
  }

 private:
  using state_type = boost::variant<boost::shared_ptr<signal_type>, parameters>;

  mutable boost::mutex mutex_;
  state_type state_;  // guarded by mutex_
};

}  // namespace orv::util::signals

#pragma GCC diagnostic pop
