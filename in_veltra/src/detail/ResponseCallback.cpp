#include "detail/ResponseCallback.hpp"

#include "orv/master/request_broker/BufferedResponse.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/master/request_broker/error_code.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"

#include <sys/mman.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;
using orv::worker_protocol::error_code;

// Answers of this size and more are gathered as their writer writes them
// (GatheredResponse) instead of being written into one buffer.
constexpr std::size_t large_body_bytes = std::size_t{8} << 20;

// A large answer body for the HTTP service, gathered as its writer writes
// it: the bytes the writer writes go to blocks of the response's own,
// mapped from the system as they are needed (growing to 1 MiB; zero, so
// that bytes a faulty writer leaves unwritten carry no old heap contents,
// and given back to the system with the response), and what it hands over
// as memory of its own (an aliased write: a result's array data) is
// referred to, not copied. The response then keeps the writer, and with it
// that memory, as long as it lives; a writer that handed over none is let
// go at once, with what it holds.
class GatheredResponse : public request_broker::Response, private google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit GatheredResponse(orv::plugins::api::body_writer_type writer) : writer_(std::move(writer)) {}
  GatheredResponse(const GatheredResponse&) = delete;
  GatheredResponse& operator=(const GatheredResponse&) = delete;
  ~GatheredResponse() override {
    for (const Block& block : blocks_) ::munmap(block.data, block.size);
  }

  // Runs the writer; false when it wrote other than `size` bytes.
  // Throws what the writer throws; std::bad_alloc.
  bool write(std::size_t size) {
    writer_(this);
    if (!aliased_) writer_.clear();
    return size_ == size;
  }

  std::vector<boost::asio::const_buffer> body() const override { return pieces_; }
  std::size_t body_size() const override { return size_; }
  void append_body(std::vector<boost::asio::const_buffer>& out) const override {
    out.insert(out.end(), pieces_.begin(), pieces_.end());
  }

 private:
  static constexpr std::size_t first_block_bytes = std::size_t{64} << 10;
  static constexpr std::size_t most_block_bytes = std::size_t{1} << 20;

  struct Block {
    char* data;
    std::size_t size;
  };

  // Throws: std::bad_alloc when no block can be mapped.
  bool Next(void** data, int* size) override {
    if (used_ == capacity_) {
      const std::size_t bytes = std::min(most_block_bytes, blocks_.empty() ? first_block_bytes : 2 * capacity_);
      blocks_.reserve(blocks_.size() + 1);
      void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back(Block{static_cast<char*>(mapped), bytes});
      capacity_ = bytes;
      used_ = 0;
    }
    char* const start = blocks_.back().data + used_;
    const std::size_t n = capacity_ - used_;
    // The bytes handed out join the block's last piece when it ends where
    // they start.
    if (!pieces_.empty() && static_cast<const char*>(pieces_.back().data()) + pieces_.back().size() == start) {
      pieces_.back() = boost::asio::const_buffer(pieces_.back().data(), pieces_.back().size() + n);
    } else {
      pieces_.emplace_back(start, n);
    }
    used_ = capacity_;
    size_ += n;
    *data = start;
    *size = static_cast<int>(n);
    return true;
  }
  void BackUp(int count) override {
    const auto n = static_cast<std::size_t>(count);
    pieces_.back() = boost::asio::const_buffer(pieces_.back().data(), pieces_.back().size() - n);
    used_ -= n;
    size_ -= n;
  }
  std::int64_t ByteCount() const override { return static_cast<std::int64_t>(size_); }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    aliased_ = true;
    pieces_.emplace_back(data, static_cast<std::size_t>(size));
    size_ += static_cast<std::size_t>(size);
    return true;
  }

  orv::plugins::api::body_writer_type writer_;
  bool aliased_ = false;  // the writer handed over memory of its own
  std::vector<Block> blocks_;
  std::size_t capacity_ = 0;  // of the last block
  std::size_t used_ = 0;      // of the last block
  std::vector<boost::asio::const_buffer> pieces_;
  std::size_t size_ = 0;
};

// A small answer body (a scalar's, an error's), kept in the response object
// itself: one allocation for the whole answer.
class SmallBodyResponse : public request_broker::Response {
 public:
  static constexpr std::size_t capacity = 1024;

  explicit SmallBodyResponse(std::size_t size) noexcept : size_(size) {}

  // Where the writer writes the body. Requires: size <= capacity.
  boost::asio::mutable_buffer storage() noexcept { return boost::asio::buffer(bytes_, size_); }

  std::vector<boost::asio::const_buffer> body() const override {
    return {boost::asio::const_buffer(bytes_, size_)};
  }
  std::size_t body_size() const override { return size_; }
  void append_body(std::vector<boost::asio::const_buffer>& out) const override {
    out.emplace_back(bytes_, size_);
  }

 private:
  const std::size_t size_;
  char bytes_[capacity];
};

}  // namespace

void ResponseCallback::operator()(std::size_t size,
                                  const orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>& answer) const {
  if (const auto* code = boost::get<error_code>(&answer)) {
    respond(*code, nullptr);
    return;
  }
  const auto& writer = boost::get<orv::plugins::api::body_writer_type>(answer);
  boost::intrusive_ptr<request_broker::Response> response;
  if (size <= SmallBodyResponse::capacity) {
    boost::intrusive_ptr<SmallBodyResponse> small(new SmallBodyResponse(size));
    if (!write_into(small->storage(), size, writer)) return;
    response = std::move(small);
  } else if (size < large_body_bytes) {
    auto body = std::make_unique<boost::asio::streambuf>();
    if (!write_body(*body, size, writer)) return;
    response.reset(new request_broker::BufferedResponse(info_->io_service, boost::none, std::move(body)));
  } else {
    boost::intrusive_ptr<GatheredResponse> gathered(new GatheredResponse(writer));
    try {
      if (!gathered->write(size)) throw std::runtime_error("short body");
    } catch (...) {
      respond(request_broker::error_code::serialization_error(), nullptr);
      return;
    }
    response = std::move(gathered);
  }
  respond(boost::system::error_code(), response);
}

void ResponseCallback::answer(error_code code, std::string reason) const {
  if (reason.empty()) {
    (*this)(0, orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>(code));
    return;
  }
  respond(code, new request_broker::ErrorReason(std::move(reason)));
}

template <class Streambuf>
bool ResponseCallback::write_body(Streambuf& body, std::size_t size,
                                  const orv::plugins::api::body_writer_type& writer) const {
  bool written = false;
  try {
    written = write_into(body.prepare(size), size, writer);
  } catch (...) {
    respond(request_broker::error_code::serialization_error(), nullptr);
    return false;
  }
  if (written) body.commit(size);
  return written;
}

template <class Buffers>
bool ResponseCallback::write_into(const Buffers& reserved, std::size_t size,
                                  const orv::plugins::api::body_writer_type& writer) const {
  try {
    // Bytes a faulty writer leaves unwritten must not carry old heap
    // contents to the client.
    for (auto it = boost::asio::buffer_sequence_begin(reserved); it != boost::asio::buffer_sequence_end(reserved);
         ++it) {
      const boost::asio::mutable_buffer piece(*it);
      std::memset(piece.data(), 0, piece.size());
    }
    orv::util::protobuf::io::BuffersZeroCopyOutputStream<Buffers> stream(reserved);
    writer(&stream);
    if (stream.ByteCount() < static_cast<std::int64_t>(size)) throw std::runtime_error("short body");
  } catch (...) {
    respond(request_broker::error_code::serialization_error(), nullptr);
    return false;
  }
  return true;
}

void ResponseCallback::respond(const boost::system::error_code& ec,
                               const boost::intrusive_ptr<request_broker::Response>& response) const {
  if (info_->answered.exchange(true)) return;
  if (RecordDraft* const draft = info_->draft.get()) {
    draft->own_answer(ec, response);
    // A tap that keeps requests keeps the body of a 200 answer with them.
    if (RequestTrace* const trace = draft->watched(); trace != nullptr && trace->content_wanted && !ec) {
      trace->answer = response;
    }
  }
  auto call = [&] { info_->response_handler(ec, response); };
  if (const auto& lifetime = info_->server_lifetime) {
    lifetime->run_if_alive(call);
  } else {
    call();
  }
}

}  // namespace orv::in_veltra::detail
