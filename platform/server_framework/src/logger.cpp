// The framework's logger and the process-wide log attributes.
#include "orv/logging/logger.hpp"

#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <mutex>
#include <ostream>
#include <vector>

namespace orv::logging {

const char* severity_name(severity_level level) noexcept {
  switch (level) {
    case statistics: return "statistics";
    case trace: return "trace";
    case debug: return "debug";
    case information: return "information";
    case warning: return "warning";
    case error: return "error";
    case out: return "out";
    case err: return "err";
    case profile: return "profile";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, severity_level level) { return os << severity_name(level); }

namespace {

// Takes no record. While the logging core has no sink at all, Boost.Log
// writes every record to the console; this sink keeps the core from doing
// that, so the library never prints. Sinks that others register receive
// records as usual.
class discarding_backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  void consume(const boost::log::record_view&) {}
};

// Sinks that take every record, and the registered tests of sinks that
// take them at times.
std::atomic<int> sinks_taking_all{0};
std::atomic<int> interests{0};

std::mutex& interest_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::function<bool()>>& interest_tests() {  // guarded by interest_mutex()
  static std::vector<std::function<bool()>> tests;
  return tests;
}

}  // namespace

bool records_wanted() noexcept {
  if (sinks_taking_all.load(std::memory_order_acquire) > 0) return true;
  if (interests.load(std::memory_order_acquire) == 0) return false;
  try {
    const std::lock_guard<std::mutex> lock(interest_mutex());
    for (const auto& wanted : interest_tests()) {
      if (wanted()) return true;
    }
    return false;
  } catch (...) {
    return true;  // when in doubt, log
  }
}

void add_record_interest(std::function<bool()> wanted) {
  const std::lock_guard<std::mutex> lock(interest_mutex());
  interest_tests().push_back(std::move(wanted));
  interests.fetch_add(1, std::memory_order_release);
}

void detail::count_sink(int change) noexcept { sinks_taking_all.fetch_add(change, std::memory_order_acq_rel); }

void add_global_attributes() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto core = boost::log::core::get();
    core->add_global_attribute(keywords::line_id.get_name(),
                               boost::log::attributes::counter<std::uint32_t>(1));
    core->add_global_attribute(keywords::timestamp.get_name(), boost::log::attributes::local_clock());
    auto silent = boost::make_shared<boost::log::sinks::synchronous_sink<discarding_backend>>();
    silent->set_filter([](const boost::log::attribute_value_set&) { return false; });
    core->add_sink(silent);
  });
}

logger::logger() : logger(logger_attribute_map_type{}) {}

logger::logger(logger_attribute_map_type attributes)
    : attributes_(boost::make_shared<logger_attribute_map_type>(std::move(attributes))) {
  add_global_attributes();
  attach();
}

logger::logger(const logger& other) : attributes_(other.attributes_) { attach(); }

logger& logger::operator=(const logger& other) {
  if (this != &other) {
    attributes_ = other.attributes_;
    source_.remove_all_attributes();
    attach();
  }
  return *this;
}

logger::~logger() = default;

void logger::attach() {
  source_.add_attribute(keywords::logger_attribute_map.get_name(),
                        boost::log::attributes::constant<boost::shared_ptr<logger_attribute_map_type>>(attributes_));
}

void logger::log(severity_level level, std::string_view message) noexcept {
  if (!records_wanted()) return;
  try {
    boost::log::record record = source_.open_record(boost::log::keywords::severity = level);
    if (record) {
      boost::log::record_ostream stream(record);
      stream << message;
      stream.flush();
      source_.push_record(boost::move(record));
    }
  } catch (...) {
    // A logging failure must not fail the caller.
  }
}

}  // namespace orv::logging
