/*
 * Builds reading failures, attaches their location text and gets both back out of a caught
 * exception. The two travel separately: the numeric code sits in the exception's additional data,
 * the detail in Boost.Exception's error info, so either can be absent without affecting the other.
 * error_code_for_reading_failure() finally maps the code to the protocol's answer.
 */
#include "orv/plugins/util/PluginsAdditionalData.hpp"

#include "hyarray/hyArray.hpp"

#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/make_shared.hpp>

namespace orv::plugins::util {

cmddistributor::RuntimeException make_reading_failure(std::int32_t code, const std::string& message) {
  return cmddistributor::RuntimeException(vtutil::cmddistributor::in_execution_arguments, message,
                                          boost::none, {},
                                          boost::make_shared<const PluginsAdditionalData>(code));
}

void throw_reading_failure(std::int32_t code, const std::string& message, const std::string& detail) {
  if (detail.empty()) throw make_reading_failure(code, message);
  // enable_error_info yields an object that can carry the detail and is still caught as
  // cmddistributor::RuntimeException.
  throw boost::enable_error_info(make_reading_failure(code, message)) << failure_detail(detail);
}

std::string failure_detail_of(const std::exception& e) {
  // Null both when `e` has no Boost.Exception part and when no detail was attached. The pointer
  // refers into `e`, so the text is copied out.
  const std::string* detail = boost::get_error_info<failure_detail>(e);
  return detail != nullptr ? *detail : std::string();
}

std::string input_failure_detail(std::size_t index, std::string_view path, std::string_view note) {
  std::string text = "at rhs[" + std::to_string(index) + "]";
  text += path;
  if (!note.empty()) {
    text += '\n';
    text += note;
  }
  return text;
}

// A null output is a legal, unset one and gives "lhs[2] is unset"; its class and size must not be
// queried.
std::string output_failure_detail(std::size_t index, const hyArray* output, std::string_view note) {
  std::string text = "lhs[" + std::to_string(index) + "] is ";
  if (output == nullptr) {
    text += "unset";
  } else {
    text += "a ";
    if (hyIsSparse(output)) text += "sparse ";
    if (hyIsComplex(output)) text += "complex ";
    text += hyGetClassNameOf(hyGetClassID(output));
    text += ' ';
    const std::size_t* dims = hyGetDimensions(output);
    for (std::size_t i = 0; i < hyGetNumberOfDimensions(output); ++i) {
      if (i > 0) text += 'x';
      text += std::to_string(dims[i]);
    }
  }
  if (!note.empty()) {
    text += '\n';
    text += note;
  }
  return text;
}

boost::optional<std::int32_t> reading_failure_code(const cmddistributor::RuntimeException& e) {
  // The cast gives null for missing additional data as well as for data of another type, so both
  // count as no reading failure.
  if (const auto* data = dynamic_cast<const PluginsAdditionalData*>(e.getAdditionalData().get())) {
    return data->code();
  }
  return boost::none;
}

orv::worker_protocol::error_code error_code_for_reading_failure(std::int32_t code,
                                                                 bool body_is_json) noexcept {
  using orv::worker_protocol::error_code;
  switch (code) {
    case invalid_message:
      return error_code::invalid_message();
    case invalid_body:
      return body_is_json ? error_code::invalid_json() : error_code::invalid_message();
    case missing_nargout:
      return error_code::no_nargout();
    case missing_rhs:
      return error_code::no_rhs();
    case invalid_input:
      return error_code::invalid_rhs();
    // Takes out_of_memory and also numbers outside the enumeration, which can occur because the
    // code arrives as a plain integer.
    default:
      return error_code::unknown_error();
  }
}

}  // namespace orv::plugins::util
