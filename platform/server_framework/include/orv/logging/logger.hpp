// The framework's logger: a Boost.Log severity logger whose records go to
// the process's logging core, so every registered sink sees them. Each
// record carries "Severity", the core's "LineID" and "TimeStamp", and the
// logger's own attributes as "_logger_attribute_map" (see
// orv/logging/attributes.hpp).
//
// Thread safety: one logger may be used from several threads at once.
// Copies share the attribute map (it never changes after construction).
#pragma once

#include "orv/logging/attributes.hpp"
#include "orv/logging/severity_level.hpp"

#include <boost/log/sources/severity_logger.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <string_view>

namespace orv::logging {

// Whether a record logged now could reach a sink that takes it. Code that
// builds a costly record (a text made for it) asks first and skips the
// record when not: the logging core builds its attribute values for every
// record, taken or not. Seen are the sinks added through
// scoped_sink_activation, which take every record, and the tests
// registered with add_record_interest; a sink added to the logging core by
// other means is not seen here. Any thread; never throws.
bool records_wanted() noexcept;

// Registers `wanted` for the rest of the process: records_wanted() is true
// while it returns true. It is called on the thread that asks, and must not
// log. Throws std::bad_alloc.
void add_record_interest(std::function<bool()> wanted);

namespace detail {
// Counts a sink that takes every record in (+1) or out (-1).
void count_sink(int change) noexcept;
}  // namespace detail

class logger {
 public:
  using source_type = boost::log::sources::severity_logger_mt<severity_level>;

  // A logger with an empty attribute map. Adds the core's global attributes
  // on first use in the process (add_global_attributes()).
  logger();
  // A logger whose records carry `attributes`.
  explicit logger(logger_attribute_map_type attributes);

  logger(const logger& other);
  logger& operator=(const logger& other);
  ~logger();

  // Logs one record with `message` as its text. Never throws: a failure in
  // the logging core or in a sink is dropped.
  void log(severity_level level, std::string_view message) noexcept;

  // The Boost.Log source, for callers that want BOOST_LOG_SEV or their own
  // record attributes.
  source_type& source() noexcept { return source_; }

  // The attribute map the records carry.
  boost::shared_ptr<logger_attribute_map_type> attributes() const { return attributes_; }

 private:
  void attach();

  boost::shared_ptr<logger_attribute_map_type> attributes_;
  source_type source_;
};

}  // namespace orv::logging
