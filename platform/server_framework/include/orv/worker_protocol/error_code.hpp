// The worker protocol's error codes: how a call request can fail between the
// HTTP service and the code that runs it. The codes live in their own
// boost::system error category, so they travel as boost::system::error_code
// through handlers and boost::system::system_error exceptions, and they are
// also a small value type that can be stored (for example inside a variant).
//
// How the value type works: `orv::worker_protocol::error_code` holds one
// `error_code::code` enumerator. The static functions (`success()`,
// `work_type_error()`, ...) return such values; a value converts implicitly
// to boost::system::error_code (value = the enumerator, category =
// worker_protocol_category()), so it can be passed wherever a
// boost::system::error_code is expected and compared with one:
//
//   boost::system::error_code ec = error_code::work_type_error();
//   throw boost::system::system_error(error_code::no_rhs());
//   ec == error_code::work_type_error();  // true
//
// Every function here is thread-safe; values are plain data.
#pragma once

#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <iosfwd>

namespace orv::worker_protocol {

// The category of the worker protocol's codes; name "orv.worker_protocol".
// One instance per process.
const boost::system::error_category& worker_protocol_category() noexcept;

class error_code {
 public:
  // The protocol's codes. The numbers are part of the protocol.
  enum class code : int {
    success = 0,
    unknown_error = 1,
    work_type_error = 2,  // the component does not offer the function
    invalid_json = 3,
    invalid_message = 4,
    no_nargout = 5,
    no_rhs = 6,
    invalid_rhs = 7,
    return_type_not_supported = 8,
  };

  // success.
  constexpr error_code() noexcept = default;
  constexpr explicit error_code(code c) noexcept : code_(c) {}

  static constexpr error_code success() noexcept { return error_code(code::success); }
  static constexpr error_code unknown_error() noexcept { return error_code(code::unknown_error); }
  static constexpr error_code work_type_error() noexcept { return error_code(code::work_type_error); }
  static constexpr error_code invalid_json() noexcept { return error_code(code::invalid_json); }
  static constexpr error_code invalid_message() noexcept { return error_code(code::invalid_message); }
  static constexpr error_code no_nargout() noexcept { return error_code(code::no_nargout); }
  static constexpr error_code no_rhs() noexcept { return error_code(code::no_rhs); }
  static constexpr error_code invalid_rhs() noexcept { return error_code(code::invalid_rhs); }
  static constexpr error_code return_type_not_supported() noexcept {
    return error_code(code::return_type_not_supported);
  }

  // The worker protocol's value of a system error code: present only when
  // `ec` belongs to worker_protocol_category() and names a known code.
  static boost::optional<error_code> from_system(const boost::system::error_code& ec) noexcept;

  constexpr code get() const noexcept { return code_; }
  constexpr int value() const noexcept { return static_cast<int>(code_); }
  // The readable text of the code, as the category gives it.
  std::string message() const;
  // The code's name as error answers begin with it ("invalid_rhs").
  const char* name() const noexcept;

  // The same code as a boost::system::error_code of worker_protocol_category().
  boost::system::error_code to_system() const noexcept {
    return boost::system::error_code(value(), worker_protocol_category());
  }
  operator boost::system::error_code() const noexcept { return to_system(); }

  friend constexpr bool operator==(error_code, error_code) noexcept = default;

 private:
  code code_ = code::success;
};

// Writes the category name and the code's number, e.g. "orv.worker_protocol:3".
std::ostream& operator<<(std::ostream& os, error_code ec);

}  // namespace orv::worker_protocol
