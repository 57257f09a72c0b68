#pragma once

// The shared half of this system's zero-copy input streams: the byte count,
// and Skip() built on the concrete stream's Next() and BackUp(), so that a
// concrete stream only says how to hand out runs of bytes.
//
// Ownership: holds no bytes. Thread safety: none; one thread at a time.

#include <cstdint>

namespace orv::util::protobuf::io {

// `Derived` is the concrete stream (it derives from this class, final, and
// supplies Next() and BackUp(), keeping `byte_count_` up to date); `Base` is
// the interface to implement, for example UninterruptedInputStream.
template <class Derived, class Base>
class AbstractZeroCopyInputStream : public Base {
 public:
  // Passes over `count` bytes. Returns true when they were all there.
  // Returns false at the end of the stream, with every byte up to it
  // consumed, and for a negative `count`, changing nothing.
  // Throws what Derived::Next() throws.
  bool Skip(int count) override {
    if (count < 0) return false;
    Derived& self = static_cast<Derived&>(*this);
    while (count != 0) {
      const void* data = nullptr;
      int size = 0;
      if (!self.Next(&data, &size)) return false;
      if (size > count) {
        self.BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return true;
  }

  // Bytes handed out so far, minus bytes given back.
  int64_t ByteCount() const override { return byte_count_; }

 protected:
  AbstractZeroCopyInputStream() = default;
  ~AbstractZeroCopyInputStream() override = default;

  int64_t byte_count_ = 0;
};

}  // namespace orv::util::protobuf::io
