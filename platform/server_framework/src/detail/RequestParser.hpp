// The HTTP service's request parser: Beast's basic_parser with the checks
// that Beast itself does not make and that keep one request from hiding
// inside another (Transfer-Encoding other than exactly "chunked", chunked in
// HTTP/1.0, Content-Length lists, Content-Length with Transfer-Encoding,
// HTTP/1.1 without Host, long chunk extensions, long targets). Body bytes go
// to a string that the connection drains, or are lent where they were read;
// the bytes of a chunked body are collected in blocks (chunks()).
//
// One parser per request; used only on the service's I/O thread. The header
// fields of a usual request fit in the parser's own storage (FieldArena),
// so that reading them allocates nothing.
#pragma once

#include "BodyBlocks.hpp"
#include "HttpRules.hpp"
#include "StorageAllocator.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace orv::master::detail {

// Storage handed out front to back and given back all at once, with its
// destruction; what does not fit comes from the heap.
class FieldArena {
 public:
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  void* allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t start = (used_ + alignment - 1) & ~(alignment - 1);
    if (alignment <= alignof(std::max_align_t) && start + bytes <= sizeof bytes_) {
      used_ = start + bytes;
      return bytes_ + start;
    }
    return ::operator new(bytes);
  }
  void deallocate(void* p) noexcept {
    const auto* byte = static_cast<const unsigned char*>(p);
    if (byte >= bytes_ && byte < bytes_ + sizeof bytes_) return;  // given back with the arena
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char bytes_[2048];
  std::size_t used_ = 0;
};

// The allocator of a FieldArena, for the parser's fields.
template <class T>
using FieldAllocator = StorageAllocator<T, FieldArena>;

using RequestFields = boost::beast::http::basic_fields<FieldAllocator<char>>;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_target_bytes, std::size_t max_chunk_extension_bytes)
      : max_target_bytes_(max_target_bytes), max_chunk_extension_bytes_(max_chunk_extension_bytes) {}

  boost::beast::http::verb method() const { return method_; }
  const std::string& method_string() const { return method_string_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  const RequestFields& fields() const { return fields_; }
  bool has_transfer_encoding() const { return transfer_encodings_ > 0; }

  // The body bytes parsed since the last take; the caller empties it.
  std::string& body() { return body_; }
  // The bytes of a chunked body parsed so far; the caller releases them.
  BodyBlocks& chunks() { return chunks_; }
  // True once a chunk with data has begun: the next chunk header comes
  // after the CRLF that ends its data.
  bool chunk_data_begun() const { return chunk_data_begun_; }
  // True when the next bytes of a chunked body are a chunk header (the
  // chunk-size line, or the last chunk and its trailer section).
  bool at_chunk_header() const { return is_header_done() && chunked() && !is_done() && chunk_left_ == 0; }

  // While lending is on and body() is empty, put() does not copy body
  // bytes: lent_body() views them inside the buffer given to put(), valid
  // as long as that buffer's bytes are. The caller takes the view (and
  // clears it) before the next put().
  void lend_body(bool on) { lending_ = on; }
  std::string_view lent_body() const { return lent_; }
  void clear_lent_body() { lent_ = {}; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override {
    if (target.size() > max_target_bytes_) {
      ec = http_error::target_too_long;
      return;
    }
    method_ = method;
    method_string_.assign(method_str.data(), method_str.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override {
    using boost::beast::http::field;
    if (name == field::content_length) {
      ++content_lengths_;
      const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (!digits || content_lengths_ > 1 || transfer_encodings_ > 0) {
        ec = http_error::bad_framing;
        return;
      }
    } else if (name == field::transfer_encoding) {
      ++transfer_encodings_;
      if (!boost::beast::iequals(value, "chunked") || transfer_encodings_ > 1 || content_lengths_ > 0) {
        ec = http_error::bad_framing;
        return;
      }
    } else if (name == field::host) {
      if (++hosts_ > 1) {
        ec = http_error::duplicate_host;
        return;
      }
    }
    fields_.insert(name, name_string, value);
  }

  void on_header_impl(error_code& ec) override {
    if (version_ < 11 && transfer_encodings_ > 0) {
      ec = http_error::bad_framing;
    } else if (version_ >= 11 && hosts_ == 0) {
      ec = http_error::missing_host;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code&) override {
    if (lending_ && body_.empty() && lent_.empty()) {
      lent_ = std::string_view(body.data(), body.size());
      return body.size();
    }
    if (!lent_.empty()) {
      body_.append(lent_.data(), lent_.size());
      lent_ = {};
    }
    body_.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override {
    if (extensions.size() > max_chunk_extension_bytes_) {
      ec = http_error::chunk_extension_too_long;
      return;
    }
    if (size != 0) chunk_data_begun_ = true;
    chunk_left_ = size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    chunks_.append(body.data(), body.size());
    chunk_left_ -= body.size();
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  const std::size_t max_target_bytes_;
  const std::size_t max_chunk_extension_bytes_;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string method_string_;
  std::string target_;
  int version_ = 11;
  FieldArena arena_;  // before fields_, which it outlives
  RequestFields fields_{FieldAllocator<char>(arena_)};
  int content_lengths_ = 0;
  int transfer_encodings_ = 0;
  int hosts_ = 0;
  std::string body_;
  BodyBlocks chunks_;
  bool chunk_data_begun_ = false;
  std::uint64_t chunk_left_ = 0;  // of the chunk's data, not yet parsed
  bool lending_ = false;
  std::string_view lent_;
};

}  // namespace orv::master::detail
