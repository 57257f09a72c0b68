// A host error as the request listeners see it in RequestDoneInfo: message,
// identifier and the stack frames in the order the host reports them.
//
// A plain value: copy it freely and keep it as long as wanted.
#pragma once

#include "orv/in_veltra/Export.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orv::in_veltra {

struct KYZOR_EXPORT ErrorInfo {
  // One frame of the host's stack.
  struct StackFrame {
    std::string file;
    // The function's name.
    std::string name;
    std::int32_t line = 0;
  };

  // The host error's message.
  std::string message;
  // The host error's identifier; empty when the error has none.
  std::string identifier;
  std::vector<StackFrame> stack;
};

}  // namespace orv::in_veltra
