// What a request listener receives: either the start or the end of one
// request. Subscribe with Server::listen_for_requests.
#pragma once

#include "orv/in_veltra/RequestDoneInfo.hpp"
#include "orv/in_veltra/RequestStartInfo.hpp"

#include <boost/function.hpp>
#include <boost/variant/variant.hpp>

namespace orv::in_veltra {

using RequestEvent = boost::variant<RequestStartInfo, RequestDoneInfo>;

// A request listener. It runs on the thread that runs the request (the
// host's thread for the start, the command queue's for the end) and must be
// safe to call there. What it throws is caught and logged (see
// Server::listen_for_requests).
using RequestListener = boost::function<void(const RequestEvent&)>;

}  // namespace orv::in_veltra
