// The request broker's own error codes, in their own boost::system error
// category ("orv.request_broker"). They work like the worker protocol's codes
// (orv/worker_protocol/error_code.hpp): `error_code` is a small value type
// with static factory functions that converts implicitly to
// boost::system::error_code.
//
// Every function here is thread-safe; values are plain data.
#pragma once

#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <iosfwd>

namespace orv::master::request_broker {

// The category of the broker's codes; name "orv.request_broker". One
// instance per process.
const boost::system::error_category& request_broker_category() noexcept;

class error_code {
 public:
  enum class code : int {
    component_not_found = 1,
    serialization_error = 2,  // the response body could not be written
    // The request would pass a bound on what the broker holds and may be
    // sent again later: 503 "service_busy: <reason>" with Retry-After and
    // "Kyzor-Retry-Safe: 1" (see make_http_service.hpp); the reason
    // completes the leading line. Only for a request of which nothing has
    // run: the header tells clients and proxies that sending it again, here
    // or elsewhere, cannot run it twice.
    service_busy = 3,
    // The body can never be taken, whatever else is held: 413.
    payload_too_large = 4,
  };

  constexpr explicit error_code(code c) noexcept : code_(c) {}

  static constexpr error_code component_not_found() noexcept { return error_code(code::component_not_found); }
  static constexpr error_code serialization_error() noexcept { return error_code(code::serialization_error); }
  static constexpr error_code service_busy() noexcept { return error_code(code::service_busy); }
  static constexpr error_code payload_too_large() noexcept { return error_code(code::payload_too_large); }

  // The broker's value of a system error code: present only when `ec`
  // belongs to request_broker_category() and names a known code.
  static boost::optional<error_code> from_system(const boost::system::error_code& ec) noexcept;

  constexpr code get() const noexcept { return code_; }
  constexpr int value() const noexcept { return static_cast<int>(code_); }
  std::string message() const;
  // The code's name as error answers begin with it ("component_not_found").
  const char* name() const noexcept;

  boost::system::error_code to_system() const noexcept {
    return boost::system::error_code(value(), request_broker_category());
  }
  operator boost::system::error_code() const noexcept { return to_system(); }

  friend constexpr bool operator==(error_code, error_code) noexcept = default;

 private:
  code code_;
};

// Writes the category name and the code's number, e.g. "orv.request_broker:1".
std::ostream& operator<<(std::ostream& os, error_code ec);

}  // namespace orv::master::request_broker
