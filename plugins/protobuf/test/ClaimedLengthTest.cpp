/*
 * Checks that protobuf bodies under 100 bytes whose lengths claim 40 MB or more are refused
 * without a matching allocation. The parameterized test feeds each case's body first to
 * parse_input_stream, then to the serializer's parse_params. The replaced operator new and the
 * test share two thread-local variables: the test clears the maximum, watches during the first
 * parse only, and reads the maximum afterwards.
 */
#include "orv/plugins/protobuf/detail/ParseInputStream.hpp"

#include "WireTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv/plugins/protobuf/FEvalSerializerImpl.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"

// This binary replaces operator new to see the largest single allocation
// the calling thread asks for while a test watches. The replacement pairs
// malloc with free, which g++ cannot see through once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Per thread, so allocations on other threads neither count nor race with the test.
thread_local bool watching = false;
thread_local std::size_t largest = 0;
}  // namespace

// Records the request before trying it, so an allocation that fails counts too. Zero bytes become
// one because malloc(0) may return null, which would be taken for exhaustion. The default array
// forms forward here, so they are measured as well.
void* operator new(std::size_t size) {
  if (watching && size > largest) largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using orv::in_veltra::VELTRA_Array;
using wire_test::claiming;
using wire_test::length_delimited;
using wire_test::varint;
using InputStream =
    orv::util::protobuf::io::BuffersZeroCopyInputStream<boost::asio::const_buffers_1>;

// Field 1 as a varint: the tag is 1 << 3 = 8 with wire type 0, followed by the value 1.
const std::string kNargout = varint(1 << 3) + varint(1);
std::string type_of(VELTRA_Array::KYType type) { return varint(1 << 3) + varint(type); }
constexpr std::uint64_t k1GiB = std::uint64_t{1} << 30;
// Both claims fit in an int, so overflow cannot give them away; they must be compared with the
// bytes present.
constexpr std::uint64_t k40MB = 40'000'000;
const std::string kTail(16, 'x');

struct ClaimCase {
  std::string name;
  std::function<std::string()> body;
  friend void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }
};
class ClaimedLengthTest : public testing::TestWithParam<ClaimCase> {};

// A body of a few bytes whose lengths claim far more fails to parse, and
// the parse never asks for memory in proportion to the claim.
TEST_P(ClaimedLengthTest, FailsWithoutAllocatingTheClaim) {
  const std::string body = GetParam().body();
  ASSERT_LT(body.size(), 100u);
  {
    orv::in_veltra::VELTRA_Params params;  // on the heap: every allocation is seen
    std::ostringstream diagnostics;
    const boost::asio::const_buffers_1 buffers(body.data(), body.size());
    InputStream in(buffers);
    largest = 0;
    watching = true;
    EXPECT_THROW(orv::plugins::protobuf::detail::parse_input_stream(diagnostics, in, params),
                 std::runtime_error);
    watching = false;
    // 64 KiB leaves room for the parse's own small requests, yet is about 610 times less than the
    // 40 MB claim.
    EXPECT_LT(largest, std::size_t{1} << 16);
  }
  // The serializer answers it as a body that does not parse.
  const orv::plugins::protobuf::FEvalSerializerImpl<orv::plugins::protobuf::VeltraMessages>
      serializer;
  std::ostringstream diagnostics;
  const boost::asio::const_buffers_1 buffers(body.data(), body.size());
  InputStream in(buffers);
  try {
    // The callback can be empty, since the parse throws before reaching it.
    serializer.parse_params(diagnostics, in, {});
    ADD_FAILURE() << "parsed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "params parse failed");
  }
  // Searching backwards from position 0 can match only there, so this tests the prefix and leaves
  // the text after it open.
  EXPECT_EQ(diagnostics.str().rfind("Parse failed:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimedLengthTest,
    testing::Values(
        ClaimCase{"UnknownFieldClaims1GiB", [] { return kNargout + claiming(3, k1GiB, kTail); }},
        ClaimCase{"UnknownFieldClaims40MB", [] { return kNargout + claiming(3, k40MB, kTail); }},
        ClaimCase{"BytesInsideArraysThatClaimToo",
                  [] {
                    // Each claim leaves room for the headers inside it: 40,000,000 holds 8 header
                    // bytes plus 39,999,990, which holds 5 plus 39,999,980. The nested lengths
                    // agree with each other, and only the real body size contradicts them.
                    const std::string uint8 = claiming(1, k40MB - 20, kTail);
                    const std::string array =
                        type_of(VELTRA_Array::UINT8) + claiming(16, k40MB - 10, uint8);
                    return kNargout + claiming(2, k40MB, array);
                  }},
        ClaimCase{"FieldNameInsideArraysThatClaimToo",
                  [] {
                    const std::string fields = claiming(1, k40MB - 20, kTail);
                    const std::string array =
                        type_of(VELTRA_Array::STRUCT) + claiming(29, k40MB - 10, fields);
                    return kNargout + claiming(2, k40MB, array);
                  }},
        ClaimCase{"PackedDoublesInExactArrays",
                  [] {
                    // Here the enclosing lengths are true, and only the innermost 1 GiB overruns
                    // what holds it.
                    const std::string doubles = claiming(1, k1GiB, kTail);
                    const std::string array =
                        type_of(VELTRA_Array::DOUBLE) + length_delimited(25, doubles);
                    return kNargout + length_delimited(2, array);
                  }},
        ClaimCase{"PackedDoublesInsideArraysThatClaimToo",
                  [] {
                    const std::string doubles = claiming(1, k40MB - 20, kTail);
                    const std::string array =
                        type_of(VELTRA_Array::DOUBLE) + claiming(25, k40MB - 10, doubles);
                    return kNargout + claiming(2, k40MB, array);
                  }},
        ClaimCase{"PackedDimensionsClaim",
                  [] {
                    const std::string array =
                        type_of(VELTRA_Array::DOUBLE) + claiming(2, k40MB, kTail);
                    return kNargout + claiming(2, k40MB + 2, array);
                  }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
