// The wrappers every listener is subscribed in, so that one listener can
// neither change a request's answer nor keep the listeners after it from
// their event: what it throws is caught and reported once, as a log record
// at error severity that names the event. While a listener runs, its
// thread is marked, so that the server can refuse the blocking operations
// that would wait for the very thread the listener holds.
//
// Thread safety: the wrappers run on whichever thread emits the event; the
// mark is per thread.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/in_veltra/RequestRecord.hpp"
#include "orv/logging/logger.hpp"

#include <memory>

namespace orv::in_veltra::detail {

// Whether the calling thread is running a listener of any server right now.
bool in_listener() noexcept;

// `listener` wrapped as described above; failures are logged through
// `logger`.
// Throws std::invalid_argument "listener must not be empty" when
// `listener` is empty.
RequestListener guard_request_listener(RequestListener listener, std::shared_ptr<orv::logging::logger> logger);
LogListener guard_log_listener(LogListener listener, std::shared_ptr<orv::logging::logger> logger);
RecordListener guard_record_listener(RecordListener listener, std::shared_ptr<orv::logging::logger> logger);

}  // namespace orv::in_veltra::detail
