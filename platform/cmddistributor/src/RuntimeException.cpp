/*
 * Builds an exception that carries the execution status, an optional identifier, the stack and
 * shared additional data beside the message, which the std::runtime_error base keeps; the
 * arguments taken by value are moved into place.
 */
#include "cmddistributor/RuntimeException.hpp"

#include <utility>

namespace cmddistributor {

RuntimeException::RuntimeException(vtutil::cmddistributor::inExecutionStatus status,
                                   const std::string& message,
                                   boost::optional<std::string> identifier,
                                   std::vector<StackFrame> stack,
                                   boost::shared_ptr<const AdditionalData> additional_data)
    : std::runtime_error(message),
      status_(status),
      identifier_(std::move(identifier)),
      stack_(std::move(stack)),
      additional_data_(std::move(additional_data)) {}

}  // namespace cmddistributor
