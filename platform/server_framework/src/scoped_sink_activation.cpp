/*
 * Keeps a Boost.Log sink registered with the logging core while its owner lives, and counted so
 * that records_wanted() answers true.
 */
#include "orv/logging/scoped_sink_activation.hpp"

#include "orv/logging/logger.hpp"

#include <boost/log/core/core.hpp>

#include <utility>

namespace orv::logging {

scoped_sink_activation::scoped_sink_activation(boost::shared_ptr<boost::log::sinks::sink> sink)
    : sink_(std::move(sink)) {
  if (sink_) {
    boost::log::core::get()->add_sink(sink_);
    detail::count_sink(+1);
  }
}

scoped_sink_activation::scoped_sink_activation(scoped_sink_activation&& other) noexcept
    : sink_(std::move(other.sink_)) {
  // Leaves the source empty, so its own reset() neither removes the sink nor lowers the count
  // again.
  other.sink_.reset();
}

scoped_sink_activation& scoped_sink_activation::operator=(scoped_sink_activation&& other) noexcept {
  if (this != &other) {
    reset();
    sink_ = std::move(other.sink_);
    other.sink_.reset();
  }
  return *this;
}

scoped_sink_activation::~scoped_sink_activation() { reset(); }

void scoped_sink_activation::reset() noexcept {
  if (!sink_) return;
  try {
    sink_->flush();
  } catch (...) {
  }
  // Caught apart from the flush, so a sink that fails to flush is still removed.
  try {
    boost::log::core::get()->remove_sink(sink_);
  } catch (...) {
  }
  detail::count_sink(-1);
  sink_.reset();
}

}  // namespace orv::logging
