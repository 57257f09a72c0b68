#pragma once

// The policy base of input streams that are never interrupted: every body
// that this system reads is complete in memory before it is read.
//
// Ownership and thread safety: as InterruptibleInputStream.

#include "orv/util/protobuf/io/InterruptibleInputStream.hpp"

namespace orv::util::protobuf::io {

class UninterruptedInputStream : public InterruptibleInputStream {
 public:
  ~UninterruptedInputStream() override;

  // Always false.
  bool interrupted() const final;
};

}  // namespace orv::util::protobuf::io
