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

// Watches a server's request events besides its listeners, at less cost
// (the inspector): it receives every event while it is observing, whether
// listeners are subscribed or not, and the inputs and outputs in them are
// borrowed (valid only during the call) unless listeners are subscribed,
// in which case it sees the listeners' copies.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // Whether it wants events now.
  virtual bool observing() const noexcept = 0;
  // Called on the emitting thread before the listeners; must not throw
  // and must not keep the event's arrays.
  virtual void on_request_event(const RequestEvent& event) noexcept = 0;
};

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

// The server's request-event function for a request that an observer
// watches: tells the observer (which keeps itself safe to call: see
// WatchedRequest), then the listeners.
struct ObservedRequestEmitter {
  RequestEventEmitter emitter;
  // Held weakly, since the observer may hold the function that holds this.
  std::weak_ptr<RequestObserver> observer;

  void operator()(const RequestEvent& event) const {
    if (const auto watching = observer.lock(); watching && watching->observing()) watching->on_request_event(event);
    emitter(event);
  }
};

// Who would receive a request's events, and so how they are to be built:
// by nobody (then not at all), by the observer alone (with borrowed
// arrays: see borrowed()), or by listeners (with deep copies that they
// may keep and write into). Deciding it is the same as announcing the event at the moment of
// the check; a listener that subscribes afterwards would not have received
// it either. A function that is not one of the server's emitters counts as
// having listeners.
enum class EventAudience { none, observer, listeners };

inline EventAudience audience_of(const RequestEventFunction& function) {
  if (const RequestEventEmitter* emitter = function.target<RequestEventEmitter>()) {
    return emitter->targets->signal->empty() ? EventAudience::none : EventAudience::listeners;
  }
  const ObservedRequestEmitter* observed = function.target<ObservedRequestEmitter>();
  if (observed == nullptr || !observed->emitter.targets->signal->empty()) return EventAudience::listeners;
  if (const auto watching = observed->observer.lock(); watching && watching->observing()) {
    return EventAudience::observer;
  }
  return EventAudience::none;
}

// False when `function` is the server's emitter and no listener is
// subscribed (see audience_of).
inline bool may_have_listeners(const RequestEventFunction& function) {
  return audience_of(function) == EventAudience::listeners;
}

// A handle on `array` that owns nothing, for events only the observer
// receives.
inline boost::shared_ptr<hyArray> borrowed(hyArray* array) noexcept {
  return boost::shared_ptr<hyArray>(boost::shared_ptr<hyArray>(), array);
}

}  // namespace orv::in_veltra::detail
