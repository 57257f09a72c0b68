// Base of the per-request state that a serializer's reading operation
// creates and its result operation receives back. Held by shared pointer;
// an empty pointer is a valid context.
#pragma once

namespace orv::plugins::api {

class FEvalSerializerContext {
 public:
  virtual ~FEvalSerializerContext() = default;
};

}  // namespace orv::plugins::api
