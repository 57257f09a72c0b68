// Reading failures of the serializers. A serializer that cannot read a
// request body or one of its inputs raises a cmddistributor::RuntimeException
// (execution status: building arguments, no stack) that carries a
// PluginsAdditionalData with one of the codes below; the request turns the
// code into the worker protocol's answer.
#pragma once

#include "cmddistributor/RuntimeException.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <cstdint>
#include <string>

namespace orv::plugins::util {

enum reading_failure : std::int32_t {
  invalid_message = 0,  // the body is not a valid parameter message
  invalid_body = 1,     // the body text cannot be parsed
  missing_nargout = 2,
  missing_rhs = 3,
  invalid_input = 4,    // an input cannot be converted to a host array
  out_of_memory = 5,    // memory ran out while converting an input
};

class PluginsAdditionalData : public cmddistributor::AdditionalData {
 public:
  explicit PluginsAdditionalData(std::int32_t code) noexcept : code_(code) {}
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

// The exception a serializer raises for a reading failure.
cmddistributor::RuntimeException make_reading_failure(std::int32_t code, const std::string& message);

// The code carried by `e`, or none when `e` is not a reading failure.
boost::optional<std::int32_t> reading_failure_code(const cmddistributor::RuntimeException& e);

// The answer to a reading failure: invalid_message, invalid_json (code 1 of
// a JSON body) or invalid_message (code 1 otherwise), no_nargout, no_rhs,
// invalid_rhs, and unknown_error for out of memory and any other code.
orv::worker_protocol::error_code error_code_for_reading_failure(std::int32_t code,
                                                                 bool body_is_json) noexcept;

}  // namespace orv::plugins::util
