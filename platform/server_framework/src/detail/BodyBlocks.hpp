// A request body held in blocks mapped from the system one at a time, for a
// chunked body that is collected whole before it is handed on: appending
// never moves what is already held, and each block's memory goes back to the
// system as soon as the block is released, so that a body of hundreds of MiB
// neither needs twice its size while it grows nor stays with the allocator
// after it has been handed on.
//
// Used by one thread at a time.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <vector>

namespace orv::master::detail {

class BodyBlocks {
 public:
  static constexpr std::size_t block_bytes = std::size_t{1} << 20;

  BodyBlocks() = default;
  BodyBlocks(const BodyBlocks&) = delete;
  BodyBlocks& operator=(const BodyBlocks&) = delete;
  ~BodyBlocks() { clear(); }

  // Throws: std::bad_alloc when no block can be mapped (what was appended
  // before stays).
  void append(const char* data, std::size_t size);
  // The bytes held, released ones not counted.
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return first_ == blocks_.size(); }
  // The bytes of the first block. Requires: !empty().
  boost::asio::const_buffer front() const noexcept { return {blocks_[first_].data, blocks_[first_].used}; }
  // Releases the first block. Requires: !empty().
  void pop_front() noexcept;
  void clear() noexcept;

 private:
  struct Block {
    char* data;
    std::size_t used;
  };
  // The blocks from first_ on are held; the list has no storage until a
  // block is appended (the body of most requests is not chunked).
  std::vector<Block> blocks_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

}  // namespace orv::master::detail
