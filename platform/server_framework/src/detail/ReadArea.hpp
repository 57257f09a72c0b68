// The area a connection reads into: grown to the size of the read at hand
// without zero-filling it (the system maps the pages a read fills, not the
// ones it could have), and given back once it is larger than an idle
// connection needs, so that a connection that read one large body does not
// keep a large area for the rest of its life.
//
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace orv::master::detail {

class ReadArea {
 public:
  ReadArea() = default;
  ReadArea(const ReadArea&) = delete;
  ReadArea& operator=(const ReadArea&) = delete;

  char* data() noexcept { return storage_.get(); }
  const char* data() const noexcept { return storage_.get(); }
  std::size_t size() const noexcept { return size_; }

  // At least `size` bytes; what the area held stays at its start.
  void reserve(std::size_t size) {
    if (size <= size_) return;
    std::unique_ptr<char[]> grown(new char[size]);
    if (size_ > 0) std::memcpy(grown.get(), storage_.get(), size_);
    storage_ = std::move(grown);
    size_ = size;
  }
  // Gives the storage back when it is larger than `kept`.
  void release_above(std::size_t kept) noexcept {
    if (size_ <= kept) return;
    storage_.reset();
    size_ = 0;
  }
  void swap(ReadArea& other) noexcept {
    storage_.swap(other.storage_);
    std::swap(size_, other.size_);
  }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t size_ = 0;
};

}  // namespace orv::master::detail
