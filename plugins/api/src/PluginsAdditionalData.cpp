#include "orv/plugins/util/PluginsAdditionalData.hpp"

#include <boost/make_shared.hpp>

namespace orv::plugins::util {

cmddistributor::RuntimeException make_reading_failure(std::int32_t code, const std::string& message) {
  return cmddistributor::RuntimeException(vtutil::cmddistributor::in_execution_arguments, message,
                                          boost::none, {},
                                          boost::make_shared<const PluginsAdditionalData>(code));
}

boost::optional<std::int32_t> reading_failure_code(const cmddistributor::RuntimeException& e) {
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
    default:
      return error_code::unknown_error();
  }
}

}  // namespace orv::plugins::util
