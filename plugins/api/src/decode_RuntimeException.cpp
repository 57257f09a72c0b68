/*
 * Copies a host exception into the plugin API's error record, with the frames in the order the
 * exception holds them.
 */
#include "orv/plugins/util/decode_RuntimeException.hpp"

namespace orv::plugins::util {

orv::plugins::api::VELTRAErrorInfo decode_RuntimeException(const cmddistributor::RuntimeException& e,
                                                           bool with_stack, std::ostream&) {
  std::vector<orv::plugins::api::VELTRAErrorInfo::StackFrame> stack;
  if (with_stack) {
    stack.reserve(e.stack().size());
    for (const auto& frame : e.stack()) {
      stack.emplace_back(frame.file, frame.name, frame.line);
    }
  }
  // Without with_stack the vector is still empty here, so only message and identifier are passed
  // on.
  return orv::plugins::api::VELTRAErrorInfo(e.message(), e.identifier(), boost::none,
                                            std::move(stack));
}

}  // namespace orv::plugins::util
