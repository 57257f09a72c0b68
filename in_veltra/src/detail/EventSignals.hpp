// The signal types behind the two kinds of listener, and the server's
// stopping signal. Each signal has its own mutex and calls its listeners
// outside it, in subscription order, on the emitting thread; a listener may
// therefore subscribe or cancel while it runs.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/util/signals/concurrent_latching_signal.hpp"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

namespace orv::in_veltra::detail {

using RequestEventSignal = boost::signals2::signal<void(const RequestEvent&)>;
using LogEventSignal = boost::signals2::signal<void(const LogEventInfo&)>;

// Fires once when a stop begins; running requests connect their cancel
// action to it. Reset by every start.
using StoppingSignal = orv::util::signals::concurrent_latching_signal<void(), true>;

// Announces a request event to the listeners; holds the request-event
// signal alive.
using RequestEventFunction = boost::function<void(const RequestEvent&)>;

}  // namespace orv::in_veltra::detail
