// Whether a front end forwards call requests to other workers. This HTTP
// service has no other workers: it serves every request itself, whatever
// the policy says.
#pragma once

namespace orv::master::front_end {

enum class request_forwarding_policy : int {
  forward_all = 0,
  forward_unknown = 1,
  serve_locally = 2,
};

}  // namespace orv::master::front_end
