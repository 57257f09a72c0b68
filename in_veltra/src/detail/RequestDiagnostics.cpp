#include "detail/RequestDiagnostics.hpp"

#include "detail/ComponentEntryImpl.hpp"
#include "orv/logging/logger.hpp"
#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/util/text/quoted.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>

namespace orv::in_veltra::detail {
namespace {

// What a reason echoes at most of an exception's text and of its detail;
// the client's input may be large (a string element of a megabyte).
constexpr std::size_t reason_text_bytes = 2048;
constexpr std::size_t reason_detail_bytes = 1536;

// Built on first use, so it is ready even for a call made during static initialization.
std::mutex& diagnostic_mutex() {
  static std::mutex mutex;
  return mutex;
}

// KYZOR_DIAGNOSTICS=off, read once: a host that shows every request's
// outcome itself (the demo host's console) turns the lines off, so that a
// refusal is not printed twice.
bool diagnostics_on() noexcept {
  static const bool on = [] {
    const char* setting = std::getenv("KYZOR_DIAGNOSTICS");
    return setting == nullptr || std::string_view(setting) != "off";
  }();
  return on;
}

// "Request 7 refused (demo/echo)" and the record's attributes.
void log_warning(const boost::optional<std::uint64_t>& number, std::string_view verb, std::string_view component,
                 std::string_view function, std::string_view code, std::string_view text) noexcept {
  try {
    orv::logging::logger_attribute_map_type attributes;
    std::string message = "Request";
    if (number) {
      attributes["request_id"] = std::to_string(*number);
      message += ' ' + std::to_string(*number);
    }
    attributes["component"] = orv::util::text::bounded(component, 256);
    attributes["function"] = orv::util::text::bounded(function, 256);
    // An empty code adds neither this attribute nor the "code: " part of the message below.
    if (!code.empty()) attributes["code"] = std::string(code);
    // The verb brings its own leading space, so the empty one of log_request_warning gives
    // "Request 7 (demo/echo): " with no double space.
    message += verb;
    message += " (" + orv::util::text::bounded(component, 256) + '/' + orv::util::text::bounded(function, 256) +
               "): ";
    if (!code.empty()) {
      message += code;
      if (!text.empty()) message += ": ";
    }
    message += text;
    orv::logging::logger(std::move(attributes)).log(orv::logging::warning, message);
  } catch (...) {
    // Out of memory: the record is lost, the answer still goes out.
  }
}

}  // namespace

void diagnostic_line(std::string_view text) noexcept {
  if (!diagnostics_on()) return;
  try {
    const std::lock_guard<std::mutex> lock(diagnostic_mutex());
    std::cerr << text << std::endl;
  } catch (...) {
  }
}

void diagnostic_text(std::string_view text) noexcept {
  if (!diagnostics_on()) return;
  try {
    const std::lock_guard<std::mutex> lock(diagnostic_mutex());
    std::cerr << text << std::flush;
  } catch (...) {
  }
}

void log_refusal(const RefusedRequest& refusal) noexcept {
  log_warning(refusal.number, " refused", refusal.component, refusal.function, refusal.code, refusal.reason);
}

void log_request_warning(std::uint64_t number, std::string_view component, std::string_view function,
                         std::string_view text) noexcept {
  log_warning(number, "", component, function, "", text);
}

std::string reason_of(const std::exception& e) noexcept {
  try {
    std::string reason = orv::util::text::bounded(e.what(), reason_text_bytes);
    const std::string detail = orv::plugins::util::failure_detail_of(e);
    if (!detail.empty()) {
      // The detail starts on a line of its own; the check avoids a blank line when the text
      // already ends in a newline, and a leading one when the text is empty.
      if (!reason.empty() && reason.back() != '\n') reason += '\n';
      reason += orv::util::text::bounded(detail, reason_detail_bytes);
    }
    return reason;
  } catch (...) {
    // An empty std::string needs no heap memory, so this works even when memory ran out above.
    return {};
  }
}

std::string reason_of_current_exception() noexcept {
  try {
    // Rethrows the exception being handled to learn its type; with none being handled, this would
    // call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return reason_of(e);
  } catch (...) {
    return "the call failed with an exception that is not a std::exception";
  }
}

std::string component_name(const ComponentEntry& entry) noexcept {
  try {
    const auto& impl = ComponentEntryImpl::of(entry);
    return impl ? impl->name() : "?";
  } catch (...) {
    return {};
  }
}

}  // namespace orv::in_veltra::detail
