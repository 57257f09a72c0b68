#pragma once

// The input stream that serializers read request bodies from: protobuf's
// zero-copy input contract plus a query whether the reading should stop
// early. Concrete streams choose the answer through a policy base such as
// UninterruptedInputStream.
//
// Ownership: an interface; the caller owns the stream and whatever it reads.
// Thread safety: none; one thread at a time.

#include <cstddef>
#include <cstdint>

#include <google/protobuf/io/zero_copy_stream.h>

namespace orv::util::protobuf::io {

class InterruptibleInputStream
    : public ::google::protobuf::io::ZeroCopyInputStream {
 public:
  ~InterruptibleInputStream() override;

  // The zero-copy input contract of google::protobuf::io::ZeroCopyInputStream.
  bool Next(const void** data, int* size) override = 0;
  void BackUp(int count) override = 0;
  bool Skip(int count) override = 0;
  int64_t ByteCount() const override = 0;

  // True when the reader should give up, for example because the request
  // was abandoned. Readers that always read to the end need not ask.
  virtual bool interrupted() const = 0;

  // Tells the stream that the reader is done with the bytes at [data,
  // data + size), which the stream handed out, and reads them no more: a
  // stream over memory that can be given back early (a large request
  // body) gives it back. Does nothing by default.
  virtual void release(const void* data, std::size_t size) noexcept;
};

}  // namespace orv::util::protobuf::io
