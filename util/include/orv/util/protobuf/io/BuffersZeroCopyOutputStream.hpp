#pragma once

// Zero-copy output into a Boost.Asio mutable buffer sequence, so that a
// response message is serialized straight into the reserved response area.
//
// Ownership: borrows `buffers` and the memory they describe; both outlive
// the stream. Thread safety: none; one thread at a time.

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <google/protobuf/io/zero_copy_stream.h>

namespace orv::util::protobuf::io {

// `MutableBufferSequence` meets Boost.Asio's MutableBufferSequence
// requirements (boost::asio::mutable_buffers_1, a std::vector of
// mutable_buffer, ...); `Base` is google::protobuf::io::ZeroCopyOutputStream
// or a class derived from it.
template <class MutableBufferSequence,
          class Base = ::google::protobuf::io::ZeroCopyOutputStream>
class BuffersZeroCopyOutputStream final : public Base {
 public:
  // A stream at the start of the first buffer of `buffers`.
  explicit BuffersZeroCopyOutputStream(const MutableBufferSequence& buffers)
      : buffers_(buffers),
        next_(boost::asio::buffer_sequence_begin(buffers_)),
        end_(boost::asio::buffer_sequence_end(buffers_)) {}

  // The stream keeps a reference to the sequence: a temporary would not live
  // long enough.
  BuffersZeroCopyOutputStream(const MutableBufferSequence&&) = delete;

  // Hands out the next buffer of the sequence, whole, to be written. Returns
  // false, changing nothing, when no buffer is left. An empty buffer is
  // handed out with size 0.
  // Throws boost::numeric::positive_overflow for a buffer of 2^31 bytes or
  // more, changing nothing.
  bool Next(void** data, int* size) override {
    if (next_ == end_) return false;
    const boost::asio::mutable_buffer buffer(*next_);
    const int buffer_size = boost::numeric_cast<int>(buffer.size());
    ++next_;
    *data = buffer.data();
    *size = buffer_size;
    byte_count_ += buffer_size;
    returnable_ = buffer_size;
    return true;
  }

  // Declares the last `count` bytes of the buffer handed out last as not
  // written. They are not handed out again. BackUp(0) is always allowed.
  // Requires: the previous call was Next() and 0 <= count <= that buffer's
  // size.
  // Throws std::out_of_range, changing nothing, when `count` is negative or
  // larger than the bytes that may still be given back.
  void BackUp(int count) override {
    if (count < 0 || count > returnable_) {
      throw std::out_of_range(
          "BuffersZeroCopyOutputStream::BackUp: count is negative or exceeds "
          "the last buffer handed out");
    }
    byte_count_ -= count;
    returnable_ = 0;
  }

  // Bytes handed out so far, minus bytes given back.
  int64_t ByteCount() const override { return byte_count_; }

  // Always false: the stream only hands out the memory of its buffers.
  bool AllowsAliasing() const override { return false; }

 private:
  using iterator = decltype(boost::asio::buffer_sequence_begin(
      std::declval<const MutableBufferSequence&>()));

  const MutableBufferSequence& buffers_;
  iterator next_;  // the buffer that Next() hands out next
  iterator end_;
  int64_t byte_count_ = 0;
  // How many bytes BackUp() may give back now: the size of the buffer handed
  // out last, or 0 once BackUp() has been called.
  int returnable_ = 0;
};

}  // namespace orv::util::protobuf::io
