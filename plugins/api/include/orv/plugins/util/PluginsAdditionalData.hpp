// Reading failures of the serializers. A serializer that cannot read a
// request body or one of its inputs raises a cmddistributor::RuntimeException
// (execution status: building arguments, no stack) that carries a
// PluginsAdditionalData with one of the codes below; the request turns the
// code into the worker protocol's answer.
#pragma once

#include "cmddistributor/RuntimeException.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/exception/error_info.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

class hyArray;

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

// Where a failure is and what was expected there, for the reason of the
// error answer: plain-text lines such as "at rhs[0].kydata[3]" or "at line
// 1, column 23". Attached through Boost.Exception to what the serializers
// throw (reading failures and other exceptions alike); the exception's own
// type and text stay as they are.
using failure_detail = boost::error_info<struct failure_detail_tag, std::string>;

// Throws make_reading_failure(code, message) with `detail` attached as
// failure_detail (nothing attached when it is empty).
[[noreturn]] void throw_reading_failure(std::int32_t code, const std::string& message,
                                        const std::string& detail);

// The failure_detail attached to `e`; empty when there is none.
std::string failure_detail_of(const std::exception& e);

// The detail of input `index` that could not be converted: "at rhs[<index>]"
// followed by `path` (the steps inside the input), and `note` on the next
// line when it is not empty.
std::string input_failure_detail(std::size_t index, std::string_view path, std::string_view note);

// The detail of output `index` that a format cannot write: "lhs[<index>] is
// a <class> <size>" ("lhs[2] is a sparse double 3x3"), then `note` on the
// next line when it is not empty.
std::string output_failure_detail(std::size_t index, const hyArray* output, std::string_view note);

// The code carried by `e`, or none when `e` is not a reading failure.
boost::optional<std::int32_t> reading_failure_code(const cmddistributor::RuntimeException& e);

// The answer to a reading failure: invalid_message, invalid_json (code 1 of
// a JSON body) or invalid_message (code 1 otherwise), no_nargout, no_rhs,
// invalid_rhs, and unknown_error for out of memory and any other code.
orv::worker_protocol::error_code error_code_for_reading_failure(std::int32_t code,
                                                                 bool body_is_json) noexcept;

}  // namespace orv::plugins::util
