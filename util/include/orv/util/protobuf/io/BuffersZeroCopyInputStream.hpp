#pragma once

// Zero-copy input over a Boost.Asio constant buffer sequence, so that
// protobuf readers work directly on a received request body.
//
// Ownership: borrows `buffers` and the bytes they describe; both outlive
// the stream. Thread safety: none; one thread at a time.

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "orv/util/protobuf/io/AbstractZeroCopyInputStream.hpp"
#include "orv/util/protobuf/io/UninterruptedInputStream.hpp"

namespace orv::util::protobuf::io {

// `ConstBufferSequence` meets Boost.Asio's ConstBufferSequence requirements
// (boost::asio::const_buffers_1, a std::vector of const_buffer, ...); `Base`
// is the policy base, UninterruptedInputStream unless told otherwise.
template <class ConstBufferSequence, class Base = UninterruptedInputStream>
class BuffersZeroCopyInputStream final
    : public AbstractZeroCopyInputStream<
          BuffersZeroCopyInputStream<ConstBufferSequence, Base>, Base> {
 public:
  // A stream at the start of the first buffer of `buffers`.
  explicit BuffersZeroCopyInputStream(const ConstBufferSequence& buffers)
      : buffers_(buffers),
        next_(boost::asio::buffer_sequence_begin(buffers_)),
        end_(boost::asio::buffer_sequence_end(buffers_)) {}

  // The stream keeps a reference to the sequence: a temporary would not live
  // long enough.
  BuffersZeroCopyInputStream(const ConstBufferSequence&&) = delete;

  // Hands out the next run of bytes without copying: first any bytes given
  // back by BackUp(), else the next buffer. Returns false, changing
  // nothing, when no bytes are left. An empty buffer is handed out as a run
  // of size 0.
  // Throws boost::numeric::positive_overflow for a buffer of 2^31 bytes or
  // more, changing nothing.
  bool Next(const void** data, int* size) override {
    if (backed_up_ > 0) {
      run_data_ += run_size_ - backed_up_;
      run_size_ = backed_up_;
      backed_up_ = 0;
      *data = run_data_;
      *size = run_size_;
      this->byte_count_ += run_size_;
      returnable_ = run_size_;
      return true;
    }
    if (next_ == end_) return false;
    const boost::asio::const_buffer buffer(*next_);
    const int buffer_size = boost::numeric_cast<int>(buffer.size());
    ++next_;
    run_data_ = static_cast<const char*>(buffer.data());
    run_size_ = buffer_size;
    *data = run_data_;
    *size = run_size_;
    this->byte_count_ += run_size_;
    returnable_ = run_size_;
    return true;
  }

  // Gives back the last `count` bytes of the run that Next() handed out last;
  // the next Next() hands them out again. BackUp(0) is always allowed.
  // Requires: the previous call was Next() (or a Skip() that ended inside a
  // run) and 0 <= count <= that run's size.
  // Throws std::out_of_range, changing nothing, when `count` is negative or
  // larger than the bytes that may still be given back.
  void BackUp(int count) override {
    if (count < 0 || count > returnable_) {
      throw std::out_of_range(
          "BuffersZeroCopyInputStream::BackUp: count is negative or exceeds "
          "the last run handed out");
    }
    backed_up_ += count;
    this->byte_count_ -= count;
    returnable_ = 0;
  }

 private:
  using iterator = decltype(boost::asio::buffer_sequence_begin(
      std::declval<const ConstBufferSequence&>()));

  const ConstBufferSequence& buffers_;
  iterator next_;  // the buffer that Next() hands out after the backed-up bytes
  iterator end_;
  // The run handed out last: its start and size. Backed-up bytes are its
  // last `backed_up_` bytes.
  const char* run_data_ = nullptr;
  int run_size_ = 0;
  int backed_up_ = 0;
  // How many bytes BackUp() may give back now: the size of the run handed
  // out last, or 0 once BackUp() has been called.
  int returnable_ = 0;
};

}  // namespace orv::util::protobuf::io
