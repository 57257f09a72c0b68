// The two error categories of the framework.
#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <ostream>
#include <string>

namespace orv::worker_protocol {
namespace {

// The switch in message() has no default branch, so a compiler that checks switches can point out
// an enumerator without a text. A number outside the enumeration leaves the switch and still gets
// a text carrying that number: 42 becomes "unknown worker protocol error 42".
class worker_protocol_category_impl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orv.worker_protocol"; }
  std::string message(int value) const override {
    switch (static_cast<error_code::code>(value)) {
      case error_code::code::success: return "success";
      case error_code::code::unknown_error: return "unknown error";
      case error_code::code::work_type_error: return "the component does not offer this function";
      case error_code::code::invalid_json: return "the request body is not valid JSON";
      case error_code::code::invalid_message: return "the request body is not a valid request message";
      case error_code::code::no_nargout: return "the request does not give the number of outputs";
      case error_code::code::no_rhs: return "the request does not give the inputs";
      case error_code::code::invalid_rhs: return "an input of the request cannot be converted";
      case error_code::code::return_type_not_supported: return "a result type is not supported";
    }
    return "unknown worker protocol error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& worker_protocol_category() noexcept {
  // Must stay a single object: the category passes no id to its base, so Boost.System compares
  // categories by address, and from_system() relies on that comparison. The function-local static
  // is built at the first call, also when several threads make it at once.
  static const worker_protocol_category_impl category;
  return category;
}

boost::optional<error_code> error_code::from_system(const boost::system::error_code& ec) noexcept {
  // The category is compared because the same number means something else in another category. The
  // range test takes the codes to run without gaps from 0 to return_type_not_supported; a code
  // added after that one yields none until this bound moves with it.
  if (ec.category() != worker_protocol_category() || ec.value() < 0 ||
      ec.value() > static_cast<int>(code::return_type_not_supported)) {
    return boost::none;
  }
  return error_code(static_cast<code>(ec.value()));
}

std::string error_code::message() const { return worker_protocol_category().message(value()); }

// Gives the enumerator's identifier, where message() gives a sentence. A value that matches no
// enumerator shares its result with unknown_error, so the name alone does not tell the two apart.
const char* error_code::name() const noexcept {
  switch (code_) {
    case code::success: return "success";
    case code::unknown_error: return "unknown_error";
    case code::work_type_error: return "work_type_error";
    case code::invalid_json: return "invalid_json";
    case code::invalid_message: return "invalid_message";
    case code::no_nargout: return "no_nargout";
    case code::no_rhs: return "no_rhs";
    case code::invalid_rhs: return "invalid_rhs";
    case code::return_type_not_supported: return "return_type_not_supported";
  }
  return "unknown_error";
}

// Prints the category and the number, not the text: code 3 comes out as "orv.worker_protocol:3".
std::ostream& operator<<(std::ostream& os, error_code ec) {
  return os << worker_protocol_category().name() << ':' << ec.value();
}

}  // namespace orv::worker_protocol

namespace orv::master::request_broker {
namespace {

class request_broker_category_impl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orv.request_broker"; }
  std::string message(int value) const override {
    switch (static_cast<error_code::code>(value)) {
      case error_code::code::component_not_found: return "component not found";
      case error_code::code::serialization_error: return "the response could not be serialized";
      case error_code::code::service_busy: return "the server cannot take the request now";
      case error_code::code::payload_too_large: return "the body exceeds the size limit";
    }
    return "unknown request broker error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& request_broker_category() noexcept {
  static const request_broker_category_impl category;
  return category;
}

boost::optional<error_code> error_code::from_system(const boost::system::error_code& ec) noexcept {
  // There is no success code in this enumeration, so the lower bound is its first enumerator
  // rather than 0. Both bounds name enumerators: a code placed before component_not_found or after
  // payload_too_large needs them changed.
  if (ec.category() != request_broker_category() ||
      ec.value() < static_cast<int>(code::component_not_found) ||
      ec.value() > static_cast<int>(code::payload_too_large)) {
    return boost::none;
  }
  return error_code(static_cast<code>(ec.value()));
}

std::string error_code::message() const { return request_broker_category().message(value()); }

const char* error_code::name() const noexcept {
  switch (code_) {
    case code::component_not_found: return "component_not_found";
    case code::serialization_error: return "serialization_error";
    case code::service_busy: return "service_busy";
    case code::payload_too_large: return "payload_too_large";
  }
  // Unlike the worker protocol's fallback, this name belongs to no enumerator, so it shows that
  // the value was outside the four codes.
  return "internal_error";
}

std::ostream& operator<<(std::ostream& os, error_code ec) {
  return os << request_broker_category().name() << ':' << ec.value();
}

}  // namespace orv::master::request_broker
