// The standard allocator interface over storage of the connection's own
// (HandlerMemory, FieldArena): copies refer to the same storage, which
// outlives them. `Storage` has allocate(bytes, alignment) and
// deallocate(pointer).
#pragma once

#include <cstddef>

namespace orv::master::detail {

template <class T, class Storage>
class StorageAllocator {
 public:
  using value_type = T;

  explicit StorageAllocator(Storage& storage) noexcept : storage_(&storage) {}
  template <class U>
  StorageAllocator(const StorageAllocator<U, Storage>& other) noexcept : storage_(other.storage_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(storage_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* pointer, std::size_t) noexcept { storage_->deallocate(pointer); }

  template <class U>
  bool operator==(const StorageAllocator<U, Storage>& other) const noexcept {
    return storage_ == other.storage_;
  }

 private:
  template <class U, class S>
  friend class StorageAllocator;
  Storage* storage_;
};

}  // namespace orv::master::detail
