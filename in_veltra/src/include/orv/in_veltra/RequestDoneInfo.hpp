// The record a request listener receives when a request's host call has
// ended, whatever its outcome. How the request ended for its client (a
// client that went away, a stop) is in its RequestRecord.
//
// A plain value: copy it freely. The output arrays are the listener's own
// copies, deep ones: it may keep them as long as it likes and write into
// them, which changes neither the answer nor any value of the host.
#pragma once

#include "orv/in_veltra/ErrorInfo.hpp"
#include "orv/in_veltra/Export.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <vector>

class hyArray;

namespace orv::in_veltra {

struct KYZOR_EXPORT RequestDoneInfo {
  // The same number as in the request's RequestStartInfo.
  std::uint64_t request_id = 0;
  // Copies of the call's outputs, in order; empty when the call produced
  // none.
  std::vector<boost::shared_ptr<hyArray>> outputs;
  // Present when the host call ended with a host error, or when an output
  // cannot be written in the request's format (then message
  // "Unsupported result type.", no identifier, no stack).
  boost::optional<ErrorInfo> error;
};

}  // namespace orv::in_veltra
