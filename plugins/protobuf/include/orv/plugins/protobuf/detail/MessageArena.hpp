#pragma once

// Where the messages of one request or response live: a protobuf arena whose
// blocks of 32 MiB and more come straight from the system marked for
// transparent huge pages. A 100 MB packed field then costs one page fault
// per 2 MiB instead of one per 4 KiB when it is filled, which is what bounds
// the decoding and encoding of large arrays. Smaller blocks come from
// operator new, whose C library reuses freed blocks of that size anyway.
// All memory goes back with the arena; nothing is kept between requests.
// The first block is the arena object's own, so that a small message (a
// scalar's call or answer) takes no block at all.
//
// Ownership: the arena owns its messages. Thread safety: as
// google::protobuf::Arena (allocation from several threads is safe; a
// message is used by one thread at a time).

#include <google/protobuf/arena.h>

#include <cstddef>

namespace orv::plugins::protobuf::detail {

// Arena options with the block allocator described above and `initial`
// (`initial_bytes` of it) as the first block.
google::protobuf::ArenaOptions message_arena_options(char* initial = nullptr, std::size_t initial_bytes = 0) noexcept;

// One message of type `Message` in its own arena.
template <class Message>
class MessageArena {
 public:
  MessageArena()
      : arena_(message_arena_options(first_block_, sizeof first_block_)),
        message_(google::protobuf::Arena::CreateMessage<Message>(&arena_)) {}
  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;

  Message& message() noexcept { return *message_; }
  const Message& message() const noexcept { return *message_; }

 private:
  alignas(8) char first_block_[1024];  // declared before arena_, so that it outlives it
  google::protobuf::Arena arena_;
  Message* message_;  // owned by arena_
};

}  // namespace orv::plugins::protobuf::detail
