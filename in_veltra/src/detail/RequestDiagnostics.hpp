// How the request path tells why a request failed: the diagnostic lines on
// the process's standard error (the library's only printing), one warning
// log record per refused request (through the logging core, so that every
// server's log listeners see it), and the reason that the error answer
// carries to the client after its leading line.
//
// Every function may be called from any thread; none throws.
#pragma once

#include "orv/in_veltra/ComponentEntry.hpp"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace orv::in_veltra::detail {

// Writes `text` and a newline to standard error. Lines of all threads are
// written whole, one after the other. Nothing is written while the
// environment variable KYZOR_DIAGNOSTICS is "off" (read at the first line).
void diagnostic_line(std::string_view text) noexcept;

// Writes `text` to standard error as it stands.
void diagnostic_text(std::string_view text) noexcept;

// One refused request, for its log record.
struct RefusedRequest {
  boost::optional<std::uint64_t> number;  // none when refused before it got one
  std::string_view component;
  std::string_view function;
  std::string_view code;    // the error code's name ("invalid_rhs")
  std::string_view reason;  // the reason the answer carries; may be empty
};

// Logs `refusal` at warning severity: "Request 7 refused (demo/echo):
// invalid_rhs: <reason>" ("Request refused (...)" without a number), with
// the attributes "request_id" (when there is a number), "component",
// "function" and "code".
void log_refusal(const RefusedRequest& refusal) noexcept;

// Logs at warning severity what the reading of accepted request `number`
// noted (an output setting it ignored, for example): "Request 7
// (demo/echo): <text>", with the attributes of log_refusal but "code".
void log_request_warning(std::uint64_t number, std::string_view component, std::string_view function,
                         std::string_view text) noexcept;

// The reason an error answer carries for `e`: its text (bounded), then the
// failure_detail attached to it, if any.
std::string reason_of(const std::exception& e) noexcept;

// The same for the exception being handled; call it inside a catch block.
std::string reason_of_current_exception() noexcept;

// The name `entry` was registered under; "?" for an empty entry.
std::string component_name(const ComponentEntry& entry) noexcept;

}  // namespace orv::in_veltra::detail
