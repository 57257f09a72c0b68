// The identifier the HTTP service gives each call request it hands to a
// request broker: a running number per service, starting at 0. Plain data.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace orv::service {

struct WorkRequestIdentifier {
  std::uint64_t value = 0;
  friend constexpr bool operator==(WorkRequestIdentifier, WorkRequestIdentifier) noexcept = default;
};

using work_id_type = WorkRequestIdentifier;

}  // namespace orv::service
