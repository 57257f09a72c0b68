// A worker protocol answer that is either an error code or a value.
#pragma once

#include "orv/worker_protocol/error_code.hpp"

#include <boost/variant/variant.hpp>

namespace orv::worker_protocol {

// Alternative 0: the request failed with that code; alternative 1: the value.
template <class T>
using maybe = boost::variant<error_code, T>;

}  // namespace orv::worker_protocol
