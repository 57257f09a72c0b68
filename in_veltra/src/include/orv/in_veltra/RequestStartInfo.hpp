// The record a request listener receives when a request's inputs have been
// read and its host call is about to run.
//
// A plain value: copy it freely. The input arrays are the listener's own
// copies, deep ones: it may keep them as long as it likes, on any thread,
// once the listener call has returned, and write into them, which changes
// neither the call's inputs nor its answer.
#pragma once

#include "orv/in_veltra/ComponentEntry.hpp"
#include "orv/in_veltra/Export.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

class hyArray;

namespace orv::in_veltra {

struct KYZOR_EXPORT RequestStartInfo {
  // The request's number, as the server numbered it since its last start.
  std::uint64_t request_id = 0;
  // The component that serves the request.
  ComponentEntry component_entry;
  // The host function called.
  std::string function_name;
  // The number of outputs requested.
  std::uint32_t nargout = 0;
  // Copies of the inputs, in order.
  std::vector<boost::shared_ptr<hyArray>> inputs;
};

}  // namespace orv::in_veltra
