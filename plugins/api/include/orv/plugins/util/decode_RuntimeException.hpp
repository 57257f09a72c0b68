// Turns a host error raised by the command queue into the form the
// serializers write.
#pragma once

#include "cmddistributor/RuntimeException.hpp"
#include "orv/plugins/api/VELTRAErrorInfo.hpp"

#include <iosfwd>

namespace orv::plugins::util {

// The message, identifier and, when `with_stack`, the stack frames of `e`,
// in the order the host reports them. `diagnostics` is not written to.
orv::plugins::api::VELTRAErrorInfo decode_RuntimeException(const cmddistributor::RuntimeException& e,
                                                           bool with_stack,
                                                           std::ostream& diagnostics);

}  // namespace orv::plugins::util
