#include "orv/plugins/protobuf/detail/MessageArena.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace orv::plugins::protobuf::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this size operator new does as well: the C library reuses freed
// blocks of up to 32 MiB (its largest mmap threshold) without new page
// faults. Larger blocks it maps afresh every time.
constexpr std::size_t kMappedBlock = std::size_t{32} << 20;

std::size_t mapped_size(std::size_t size) noexcept {
  return (size + kHugePage - 1) / kHugePage * kHugePage;
}

// Behaves like ::operator new, as the arena expects.
void* allocate_block(std::size_t size) {
  if (size < kMappedBlock) return ::operator new(size);
  void* block = ::mmap(nullptr, mapped_size(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without transparent huge pages the block works the same.
  (void)::madvise(block, mapped_size(size), MADV_HUGEPAGE);
  return block;
}

void free_block(void* block, std::size_t size) {
  if (size < kMappedBlock) {
    ::operator delete(block, size);
  } else {
    ::munmap(block, mapped_size(size));
  }
}

}  // namespace

google::protobuf::ArenaOptions message_arena_options(char* initial, std::size_t initial_bytes) noexcept {
  google::protobuf::ArenaOptions options;
  options.block_alloc = &allocate_block;
  options.block_dealloc = &free_block;
  options.initial_block = initial;
  options.initial_block_size = initial_bytes;
  return options;
}

}  // namespace orv::plugins::protobuf::detail
