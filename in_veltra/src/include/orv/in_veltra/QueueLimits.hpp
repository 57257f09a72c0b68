// The bounds on what a server holds for calls it has accepted and not yet
// finished, and how much it holds now (Server::set_queue_limits,
// Server::queue_status).
//
// A call counts from the moment its request is accepted (its body may
// still be arriving) until its host call has completed and its answer has
// been handed to the HTTP service: waiting for the host, run by it, or
// being answered. Its body counts with the length the request announced.
//
// Plain values: copy them freely.
#pragma once

#include "orv/in_veltra/Export.hpp"

#include <cstddef>

namespace orv::in_veltra {

struct KYZOR_EXPORT QueueLimits {
  // At most this many calls at once; a request past it is answered 503.
  std::size_t calls = 1024;
  // At most this many bytes of their bodies together; a request whose body
  // would pass it is answered 503 before the body is read, one whose body
  // alone is larger 413.
  std::size_t body_bytes = std::size_t{1} << 30;
};

struct KYZOR_EXPORT QueueStatus {
  // Calls accepted and not yet finished.
  std::size_t calls = 0;
  // The bytes of their bodies.
  std::size_t body_bytes = 0;
};

}  // namespace orv::in_veltra
