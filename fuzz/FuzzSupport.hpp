// Small helpers shared by the fuzz targets: the check that turns a broken
// property into a crash the fuzzer records, and capturing a serializer's
// response body as bytes.
//
// Header-only; every target is one translation unit plus this header. Not
// thread-safe beyond what each helper says.
#pragma once

#include "orv/plugins/api/FEvalSerializer.hpp"
#include "orv/util/memory/InputBudget.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/variant/get.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kyzor::fuzz {

// A property that must hold for every input. When it does not, the input
// is a finding: report where and abort, so that libFuzzer (or the replay
// runner) stops with that input.
#define KYZOR_FUZZ_CHECK(condition)                                                      \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

// An input budget for fuzzing, of the server's shape (an allowance plus 64
// bytes per body byte), so that a short text padded to a large array is
// refused as it is by a server. Its allowance is smaller than a server's
// (64 MiB): an input within that one, such as a char array of 31x940002
// from an 81-byte text, takes some 20 s to build under the sanitizers,
// which the fuzzer reports as a timeout although the server serves it in a
// fraction of a second; 1 MiB reaches the same code.
struct ServerInputBudget : orv::util::memory::InputBudget {
  explicit ServerInputBudget(std::size_t body_bytes)
      : InputBudget((std::size_t{1} << 20) + 64 * body_bytes, "the fuzzing allowance") {}
};

// What a serializer handed to its response callback.
struct CapturedBody {
  int calls = 0;
  bool is_error_code = false;
  std::string bytes;
};

// A response callback that runs the writer into a buffer of exactly the
// announced size, as the request path does, and keeps the bytes.
inline orv::plugins::api::response_callback_type capture_into(CapturedBody& out) {
  return [&out](std::size_t size, const orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>& m) {
    ++out.calls;
    const auto* writer = boost::get<orv::plugins::api::body_writer_type>(&m);
    if (writer == nullptr) {
      out.is_error_code = true;
      return;
    }
    out.bytes.assign(size, '\0');
    const boost::asio::mutable_buffers_1 buffer(out.bytes.data(), out.bytes.size());
    orv::util::protobuf::io::BuffersZeroCopyOutputStream<boost::asio::mutable_buffers_1> stream(buffer);
    (*writer)(&stream);
  };
}

}  // namespace kyzor::fuzz
