// Keeps a Boost.Log sink registered with the process's logging core for the
// lifetime of this object: the constructor adds it, the destructor flushes
// and removes it. The activation shares ownership of the sink.
//
// Thread safety: construct and destroy on any thread; the sink receives
// records from every thread that logs while it is registered.
#pragma once

#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>

namespace orv::logging {

class scoped_sink_activation {
 public:
  // Registers nothing.
  scoped_sink_activation() noexcept = default;
  // Registers `sink` (null registers nothing).
  // Throws: what the logging core throws when adding a sink.
  explicit scoped_sink_activation(boost::shared_ptr<boost::log::sinks::sink> sink);
  scoped_sink_activation(scoped_sink_activation&& other) noexcept;
  scoped_sink_activation& operator=(scoped_sink_activation&& other) noexcept;
  scoped_sink_activation(const scoped_sink_activation&) = delete;
  scoped_sink_activation& operator=(const scoped_sink_activation&) = delete;
  // Unregisters the sink, if any. Never throws.
  ~scoped_sink_activation();

  // Unregisters the sink now, if any.
  void reset() noexcept;

  const boost::shared_ptr<boost::log::sinks::sink>& sink() const noexcept { return sink_; }

 private:
  boost::shared_ptr<boost::log::sinks::sink> sink_;
};

}  // namespace orv::logging
