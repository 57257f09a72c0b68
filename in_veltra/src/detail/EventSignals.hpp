// The signal types behind the two kinds of listener, the server's stopping
// signal and the function through which requests announce their events. Each signal has its own mutex and calls its listeners
// outside it, in subscription order, on the emitting thread; a listener may
// therefore subscribe or cancel while it runs.
#pragma once

#include "detail/ServerLifetime.hpp"
#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/util/signals/concurrent_latching_signal.hpp"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

namespace orv::in_veltra::detail {

using RequestEventSignal = boost::signals2::signal<void(const RequestEvent&)>;
using LogEventSignal = boost::signals2::signal<void(const LogEventInfo&)>;

// Fires once when a stop begins; running requests connect their cancel
// action to it. Reset by every start.
using StoppingSignal = orv::util::signals::concurrent_latching_signal<void(), true>;

// Announces a request event to the listeners; holds the request-event
// signal alive.
using RequestEventFunction = boost::function<void(const RequestEvent&)>;

// The server's request-event function: calls the request-event signal while
// the server exists.
struct RequestEventEmitter {
  boost::shared_ptr<RequestEventSignal> signal;
  boost::shared_ptr<ServerLifetime> lifetime;

  void operator()(const RequestEvent& event) const {
    lifetime->run_if_alive([&] { (*signal)(event); });
  }
};

// False when `function` is the server's emitter and no listener is
// subscribed: then an event need not be built, since nobody would receive
// it. Skipping it is the same as announcing it at the moment of the check;
// a listener that subscribes afterwards would not have received it either.
inline bool may_have_listeners(const RequestEventFunction& function) {
  const RequestEventEmitter* emitter = function.target<RequestEventEmitter>();
  return emitter == nullptr || !emitter->signal->empty();
}

}  // namespace orv::in_veltra::detail
