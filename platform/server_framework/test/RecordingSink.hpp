// A Boost.Log sink backend for tests that keeps what it reads of each record
// with the attributes of the framework's loggers.
#pragma once

#include "orv/logging/attributes.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

// An optional field stays unset when the record lacks the attribute or holds it with another type;
// the message is then left empty.
struct SeenRecord {
  boost::optional<std::uint32_t> line_id;
  boost::optional<orv::logging::severity_level> severity;
  boost::optional<boost::posix_time::ptime> timestamp;
  boost::optional<std::map<std::string, std::string>> attributes;
  std::string message;
};

class RecordingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view& record) {
    namespace kw = orv::logging::keywords;
    SeenRecord seen;
    if (auto v = boost::log::extract<std::uint32_t>(kw::line_id.get_name(), record)) seen.line_id = v.get();
    if (auto v = boost::log::extract<orv::logging::severity_level>(kw::severity.get_name(), record)) {
      seen.severity = v.get();
    }
    if (auto v = boost::log::extract<boost::posix_time::ptime>(kw::timestamp.get_name(), record)) {
      seen.timestamp = v.get();
    }
    if (auto v = boost::log::extract<boost::shared_ptr<orv::logging::logger_attribute_map_type>>(
            kw::logger_attribute_map.get_name(), record)) {
      // A null pointer leaves the field unset. The map is copied, so a test does not depend on the
      // one the logger holds.
      if (v.get()) seen.attributes = *v.get();
    }
    if (auto v = boost::log::extract<std::string>(boost::log::expressions::tag::message::get_name(), record)) {
      seen.message = v.get();
    }
    // The frontend feeds records one at a time, but tests call records() without the frontend's
    // lock, so the list needs a mutex of its own. The extraction above works on a local and needs
    // none.
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(seen));
  }

  // Returns a copy made under the lock, so that a test can go through it while logging goes on.
  std::vector<SeenRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenRecord> records_;
};

using RecordingSink = boost::log::sinks::synchronous_sink<RecordingBackend>;

}  // namespace orv::test
