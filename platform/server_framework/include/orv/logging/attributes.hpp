// The names and value types of the log record attributes that this system's
// loggers attach and its log sinks read, defined once for the process as
// Boost.Log keywords (usable in filters, formatters and
// boost::log::extract):
//
//   keywords::line_id               "LineID"    std::uint32_t, process-wide counter
//   keywords::severity              "Severity"  orv::logging::severity_level
//   keywords::timestamp             "TimeStamp" boost::posix_time::ptime, local time
//   keywords::logger_attribute_map  "_logger_attribute_map"
//                                    boost::shared_ptr<logger_attribute_map_type>
//   keywords::log_tag               "Tag"       std::string (not attached by the logger)
//
// "LineID" and "TimeStamp" are global attributes of the logging core, added
// once per process by the first orv::logging::logger made (or by
// add_global_attributes()).
#pragma once

#include "orv/logging/severity_level.hpp"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace orv::logging {

// The attributes of one logger, as its records carry them.
using logger_attribute_map_type = std::map<std::string, std::string>;

namespace keywords {
BOOST_LOG_ATTRIBUTE_KEYWORD(line_id, "LineID", std::uint32_t)
BOOST_LOG_ATTRIBUTE_KEYWORD(severity, "Severity", orv::logging::severity_level)
BOOST_LOG_ATTRIBUTE_KEYWORD(timestamp, "TimeStamp", boost::posix_time::ptime)
BOOST_LOG_ATTRIBUTE_KEYWORD(logger_attribute_map, "_logger_attribute_map",
                            boost::shared_ptr<orv::logging::logger_attribute_map_type>)
BOOST_LOG_ATTRIBUTE_KEYWORD(log_tag, "Tag", std::string)
}  // namespace keywords

// Adds "LineID" and "TimeStamp" to the logging core's global attributes,
// once per process; later calls do nothing. It also registers a sink that
// takes no record, so that Boost.Log's console output (used while no sink
// is registered) never appears. An attribute of the same name
// that is already there is left as it is. Thread-safe.
void add_global_attributes();

}  // namespace orv::logging
