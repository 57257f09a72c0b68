#pragma once

// A signal that remembers that it fired. Slots connected before the firing
// are called by it; a slot connected afterwards is called at once, in the
// connecting thread, with the arguments of the firing. The server reports the
// end of a start and of a stop through these.
//
// Ownership: the latching signal owns its inner Boost.Signals2 signal and,
// once fired, a copy of the firing's arguments. Thread safety: none as a
// whole; use one thread at a time (the server uses its I/O thread). Only the
// inner signal's slot list is guarded by the inner signal's own mutex (with
// `Locking` true), so a connection may be disconnected from any thread. The
// concurrent form, which may be used from any thread, is in
// concurrent_latching_signal.hpp.

#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/variant.hpp>

// g++ 12 reports boost::variant's switch between alternatives, inlined here,
// as a possibly uninitialized read (a false positive); the variant's storage
// is always initialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orv::util::signals {

namespace detail {

// The arguments of a firing, copied out of the call so that later slots can
// be called with them.
template <class... Args>
struct latched_parameters {
  explicit latched_parameters(Args... args) : values(args...) {}

  // Calls `slot` with the stored arguments.
  template <class Slot>
  void invoke(const Slot& slot) const {
    std::apply([&slot](const auto&... values) { slot(values...); }, values);
  }

  std::tuple<std::decay_t<Args>...> values;
};

// The inner signal of a latching signal. `Locking` chooses its mutex: a real
// one, or boost::signals2::dummy_mutex for strictly single-threaded use.
template <bool Locking, class... Args>
using latched_signal_type = typename boost::signals2::signal_type<
    void(Args...),
    boost::signals2::keywords::mutex_type<
        std::conditional_t<Locking, boost::signals2::mutex,
                           boost::signals2::dummy_mutex>>>::type;

// Calls `slot` at once with the stored arguments of a fired signal, unless
// the slot tracks an object that has expired (the inner signal would skip
// such a slot too).
template <class Slot, class... Args>
void invoke_latched_slot(const Slot& slot,
                         const latched_parameters<Args...>& parameters) {
  if (!slot.expired()) parameters.invoke(slot);
}

}  // namespace detail

template <class Signature, bool Locking = true>
class latching_signal;

// A latching signal of the signature void(Args...). `Locking` (true in every
// use) gives the inner signal a real mutex; false makes it
// boost::signals2::dummy_mutex, for signals whose connections never leave
// the owning thread.
template <class... Args, bool Locking>
class latching_signal<void(Args...), Locking> {
 public:
  using signal_type = detail::latched_signal_type<Locking, Args...>;
  using slot_type = typename signal_type::slot_type;
  using connection = boost::signals2::connection;
  using parameters = detail::latched_parameters<Args...>;

  // A new latching signal has not fired.
  // Throws std::bad_alloc.
  latching_signal() : state_(boost::make_shared<signal_type>()) {}

  latching_signal(const latching_signal&) = delete;
  latching_signal& operator=(const latching_signal&) = delete;

  // Not fired: connects `slot` and returns its connection. Fired: calls
  // `slot` now, in this thread, with the arguments of the firing and returns
  // no connection.
  // Throws std::bad_alloc, and whatever `slot` throws when called at once.
  boost::optional<connection> connect(const slot_type& slot) {
    if (auto* signal = boost::get<boost::shared_ptr<signal_type>>(&state_)) {
      return (*signal)->connect(slot);
    }
    // A copy, so that a slot which resets this signal does not pull its own
    // arguments away.
    const parameters fired = boost::get<parameters>(state_);
    detail::invoke_latched_slot(slot, fired);
    return boost::none;
  }

  // Fires: switches to the fired state holding a copy of the arguments,
  // then calls the slots connected so far in connection order and drops the
  // inner signal with its connections. Because the state switches first, a
  // slot that connects to this signal is called at once, and a slot that
  // fires it again gets the error below.
  // Requires: the slots do not throw. If one does, its exception leaves this
  // call, the signal stays fired, and the slots after it are not called.
  // Throws std::logic_error "latching signal fired again without reset",
  // changing nothing, when it has already fired; std::bad_alloc, changing
  // nothing, when the arguments cannot be copied.
  void operator()(Args... args) {
    auto* current = boost::get<boost::shared_ptr<signal_type>>(&state_);
    if (current == nullptr) {
      throw std::logic_error("latching signal fired again without reset");
    }
    const boost::shared_ptr<signal_type> signal = *current;
    state_type next{parameters(args...)};
    state_.swap(next);
    (*signal)(args...);
  }

  // Makes the signal a fresh, unfired one, whatever its state. Earlier
  // connections are disconnected and stored arguments discarded.
  // Throws std::bad_alloc, changing nothing.
  void reset() {
    state_type fresh(boost::make_shared<signal_type>());
    state_.swap(fresh);
  }

 private:
  using state_type = boost::variant<boost::shared_ptr<signal_type>, parameters>;

  state_type state_;
};

}  // namespace orv::util::signals

#pragma GCC diagnostic pop
