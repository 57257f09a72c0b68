// Storage for the handler of one asynchronous operation at a time, so that
// an operation a connection starts again and again (a read, a write, a
// post from another thread) takes no heap allocation each time: the
// operation allocates through the handler's associated allocator, which
// with_memory() gives it. A handler larger than the storage, or one that
// comes while the storage is taken, goes to the heap as usual.
//
// Ownership: the storage must outlive every operation whose handler uses
// it; a handler that holds the storage's owner (the connection, the slot
// it lives in) guarantees that. Thread safety: one operation at a time;
// asio gives an operation's memory back before it calls the handler, so
// that operation's handler may start the next one.
#pragma once

#include "StorageAllocator.hpp"

#include <boost/asio/associated_allocator.hpp>

#include <cstddef>
#include <new>
#include <utility>

namespace orv::master::detail {

class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  // Alignments up to std::max_align_t's, as operator new gives.
  void* allocate(std::size_t size, std::size_t /*alignment*/) {
    if (!in_use_ && size <= sizeof storage_) {
      in_use_ = true;
      return storage_;
    }
    return ::operator new(size);
  }
  void deallocate(void* pointer) noexcept {
    if (pointer == storage_) {
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  bool in_use_ = false;
};

// The allocator over a HandlerMemory.
template <class T>
using HandlerAllocator = StorageAllocator<T, HandlerMemory>;

// `handler` with `memory` as its associated allocator.
template <class Handler>
class MemoryHandler {
 public:
  using allocator_type = HandlerAllocator<Handler>;

  MemoryHandler(HandlerMemory& memory, Handler handler) : memory_(memory), handler_(std::move(handler)) {}

  allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  HandlerMemory& memory_;
  Handler handler_;
};

template <class Handler>
MemoryHandler<std::decay_t<Handler>> with_memory(HandlerMemory& memory, Handler&& handler) {
  return MemoryHandler<std::decay_t<Handler>>(memory, std::forward<Handler>(handler));
}

}  // namespace orv::master::detail
