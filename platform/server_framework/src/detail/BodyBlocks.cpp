/*
 * Copies body bytes into fixed-size anonymous mappings, filling the last before mapping another,
 * and releases them from the front.
 */
#include "BodyBlocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace orv::master::detail {

void BodyBlocks::append(const char* data, std::size_t size) {
  while (size > 0) {
    if (empty() || blocks_.back().used == block_bytes) {
      void* mapped = ::mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      try {
        // Until the list holds the block nothing else owns the mapping, so a failed push_back must
        // unmap it.
        blocks_.push_back(Block{static_cast<char*>(mapped), 0});
      } catch (...) {
        ::munmap(mapped, block_bytes);
        throw;
      }
    }
    Block& last = blocks_.back();
    const std::size_t n = std::min(size, block_bytes - last.used);
    std::memcpy(last.data + last.used, data, n);
    last.used += n;
    size_ += n;
    data += n;
    size -= n;
  }
}

void BodyBlocks::pop_front() noexcept {
  size_ -= blocks_[first_].used;
  ::munmap(blocks_[first_].data, block_bytes);
  // Released entries stay in the list until the last one goes; then the list and index restart
  // together.
  if (++first_ == blocks_.size()) {
    blocks_.clear();
    first_ = 0;
  }
}

void BodyBlocks::clear() noexcept {
  while (!empty()) pop_front();
}

}  // namespace orv::master::detail
