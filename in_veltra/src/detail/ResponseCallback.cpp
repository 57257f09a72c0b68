#include "detail/ResponseCallback.hpp"

#include "detail/LargeBlockAllocator.hpp"

#include "orv/master/request_broker/BufferedResponse.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/master/request_broker/error_code.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;
using orv::worker_protocol::error_code;

// Answers of this size and more are written into storage that suits large
// blocks (huge pages, see LargeBlockAllocator) instead of a plain streambuf.
constexpr std::size_t large_body_bytes = std::size_t{8} << 20;
using LargeBody = boost::asio::basic_streambuf<LargeBlockAllocator<char>>;

// A large answer body for the HTTP service: the same as a BufferedResponse
// without a size limit, over a LargeBody.
class LargeBodyResponse : public request_broker::Response {
 public:
  explicit LargeBodyResponse(std::unique_ptr<LargeBody> body) : body_(std::move(body)) {}

  std::vector<boost::asio::const_buffer> body() const override {
    const auto data = body_->data();
    return std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(data),
                                                  boost::asio::buffer_sequence_end(data));
  }

  std::size_t body_size() const override { return body_->size(); }

 private:
  const std::unique_ptr<LargeBody> body_;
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
    auto body = std::make_unique<LargeBody>();
    if (!write_body(*body, size, writer)) return;
    response.reset(new LargeBodyResponse(std::move(body)));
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
  auto call = [&] { info_->response_handler(ec, response); };
  if (const auto& lifetime = info_->server_lifetime) {
    lifetime->run_if_alive(call);
  } else {
    call();
  }
}

}  // namespace orv::in_veltra::detail
