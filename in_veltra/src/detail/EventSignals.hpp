// The signal types behind the request and log listeners, the server's
// stopping signal and the function through which requests announce their
// events. Each signal has its own mutex and calls its listeners outside
// it, in subscription order, on the emitting thread; a listener may
// therefore subscribe or cancel while it runs.
#pragma once

#include "detail/ServerLifetime.hpp"
#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/util/signals/concurrent_latching_signal.hpp"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <memory>

namespace orv::in_veltra::detail {

using RequestEventSignal = boost::signals2::signal<void(const RequestEvent&)>;
using LogEventSignal = boost::signals2::signal<void(const LogEventInfo&)>;

// Fires once when a stop begins; running requests connect their cancel
// action to it. Reset by every start.
using StoppingSignal = orv::util::signals::concurrent_latching_signal<void(), true>;

// Announces a request event to the listeners; holds the request-event
// signal alive.
using RequestEventFunction = boost::function<void(const RequestEvent&)>;

// The server's request-event function: calls the request-event signal's
// listeners while the server exists. The signal and the lifetime are one
// shared handle, so that a RequestEventFunction holding it is copied
// without an allocation.
struct RequestEventEmitter {
  struct Targets {
    boost::shared_ptr<RequestEventSignal> signal;
    boost::shared_ptr<ServerLifetime> lifetime;
  };
  boost::shared_ptr<const Targets> targets;

  void operator()(const RequestEvent& event) const {
    if (!targets->signal->empty()) targets->lifetime->run_if_alive([&] { (*targets->signal)(event); });
  }
};

// False when `function` is the server's emitter and no listener is
// subscribed: then the event need not be built. Deciding it is the same as
// announcing the event at the moment of the check; a listener that
// subscribes afterwards would not have received it either. A function
// that is not the server's emitter counts as having listeners.
inline bool may_have_listeners(const RequestEventFunction& function) {
  if (const RequestEventEmitter* emitter = function.target<RequestEventEmitter>()) {
    return !emitter->targets->signal->empty();
  }
  return true;
}

}  // namespace orv::in_veltra::detail
