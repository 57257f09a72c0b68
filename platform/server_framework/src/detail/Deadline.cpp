/*
 * Stops the timing for good; the new generation makes an already queued wait handler do nothing.
 */
#include "Deadline.hpp"

namespace orv::master::detail {

void Deadline::stop() noexcept {
  stopped_ = true;
  disarm();
  ++generation_;
  waiting_ = false;
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

}  // namespace orv::master::detail
