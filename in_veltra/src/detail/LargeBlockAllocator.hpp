// An allocator for buffers that may hold whole request bodies: blocks of
// 8 MiB and more are aligned to 2 MiB and advised for transparent huge
// pages, so that filling a fresh 100 MB buffer takes some fifty page faults
// instead of some 25000. Smaller blocks come from malloc as usual. New
// elements are default-initialized (bytes are not zeroed).
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include <malloc.h>
#include <sys/mman.h>

namespace orv::in_veltra::detail {

template <class T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() noexcept = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  // Throws: std::bad_alloc when memory runs out.
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    void* block = nullptr;
    if (bytes < huge_block_bytes) {
      block = std::malloc(bytes == 0 ? 1 : bytes);
    } else if (posix_memalign(&block, huge_page_bytes, bytes) == 0) {
      // Only advice: without huge pages the block works the same.
      (void)madvise(block, bytes & ~(huge_page_bytes - 1), MADV_HUGEPAGE);
    } else {
      block = nullptr;
    }
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t) noexcept { std::free(block); }

  // Default-initializes: growing a buffer of bytes leaves the new bytes as
  // they are instead of zeroing them; its owner writes before it reads.
  template <class U>
  void construct(U* p) noexcept(noexcept(U())) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  // Gives the memory of the whole pages inside [data, data + size) back to
  // the system while the block stays allocated; they read as zeros after.
  // Does nothing to blocks below the huge-block size, which share pages
  // with other blocks. Requires: the range is one block of this allocator,
  // or the start of one, and nobody reads its contents again.
  static void discard(const void* data, std::size_t size) noexcept { discard_part(size, data, size); }

  // The same for the part [data, data + size) of a block of `block_size`
  // bytes: its whole pages, when the block is a large one.
  static void discard_part(std::size_t block_size, const void* data, std::size_t size) noexcept {
    if (block_size < huge_block_bytes) return;
    const std::size_t page = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }

  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
  static constexpr std::size_t huge_block_bytes = 4 * huge_page_bytes;
};

// Room for the first block of one buffer, in the storage of the buffer's
// owner: a small buffer (a small request's body) then needs no block of its
// own.
struct FirstBlock {
  static constexpr std::size_t bytes = 256;
  alignas(std::max_align_t) unsigned char storage[bytes];
  bool in_use = false;
};

// LargeBlockAllocator that hands out `first`'s room for a block that fits
// while the room is free. Copies share the room, which outlives them.
template <class T>
class FirstBlockAllocator : public LargeBlockAllocator<T> {
 public:
  using value_type = T;

  explicit FirstBlockAllocator(FirstBlock& first) noexcept : first_(&first) {}
  template <class U>
  FirstBlockAllocator(const FirstBlockAllocator<U>& other) noexcept : first_(other.first_) {}

  T* allocate(std::size_t n) {
    if (!first_->in_use && n <= FirstBlock::bytes / sizeof(T)) {
      first_->in_use = true;
      return reinterpret_cast<T*>(first_->storage);
    }
    return LargeBlockAllocator<T>::allocate(n);
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (reinterpret_cast<unsigned char*>(block) == first_->storage) {
      first_->in_use = false;
    } else {
      LargeBlockAllocator<T>::deallocate(block, n);
    }
  }

  template <class U>
  bool operator==(const FirstBlockAllocator<U>& other) const noexcept {
    return first_ == other.first_;
  }

 private:
  template <class U>
  friend class FirstBlockAllocator;
  FirstBlock* first_;
};

// Gives the C library allocator's free pages back to the system, in every
// arena: after a request that allocated many small blocks (the parsed text
// and the arrays of a struct with a million fields), its memory would
// otherwise stay with the process. Takes some milliseconds for a large
// heap; call it after large requests only.
inline void release_free_memory() noexcept { (void)malloc_trim(0); }

}  // namespace orv::in_veltra::detail
