/*
 * Checks a protobuf input stream that reads straight from a sequence of Asio buffers. The first
 * tests drive Next(), BackUp() and ByteCount() by hand on one ten-byte buffer, then on empty,
 * split and oversized ones; a table of cases does the same for Skip(). The last tests let
 * protobuf's own parser read through the stream. Buffers point into strings owned by the test, so
 * those strings must outlive the stream.
 */
#include "orv/util/protobuf/io/BuffersZeroCopyInputStream.hpp"

#include "StreamTestSupport.hpp"

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

namespace {

using orv::util::protobuf::io::BuffersZeroCopyInputStream;
using orv::util::protobuf::io::InterruptibleInputStream;
using stream_test::sample_message;
using OneBufferStream = BuffersZeroCopyInputStream<boost::asio::const_buffers_1>;
using Buffers = std::vector<boost::asio::const_buffer>;
using ManyBufferStream = BuffersZeroCopyInputStream<Buffers>;

// Views the run without copying it, so the result is valid only as long as the buffer behind it.
// `size` must not be negative: the cast would turn -1 into the largest std::size_t.
std::string_view run_of(const void* data, int size) {
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Everything that Next() still hands out, concatenated.
std::string rest_of(google::protobuf::io::ZeroCopyInputStream& in) {
  // Only a false return ends the loop. An empty run in the middle adds nothing and does not stop
  // it, so "012", "", "3456", "789" gives "0123456789".
  std::string rest;
  const void* data = nullptr;
  int size = 0;
  while (in.Next(&data, &size)) rest.append(run_of(data, size));
  return rest;
}

// The buffers point at the characters of `parts`, which the caller must keep alive and unchanged
// while they are in use; a temporary argument would leave them dangling.
Buffers buffers_over(const std::vector<std::string>& parts) {
  Buffers buffers;
  for (const std::string& part : parts) buffers.emplace_back(part.data(), part.size());
  return buffers;
}

// The order of the members matters: buffers_ points into body_ and in_ is built from buffers_, and
// members are initialized in the order of their declaration. GoogleTest builds a new fixture for
// each test, so the stream starts at byte 0 each time.
class OneTenByteBuffer : public testing::Test {
 protected:
  const std::string body_ = "0123456789";
  const boost::asio::const_buffers_1 buffers_{body_.data(), body_.size()};
  OneBufferStream in_{buffers_};
  const void* data_ = nullptr;
  int size_ = 0;
};

TEST_F(OneTenByteBuffer, BackedUpBytesAreHandedOutAgain) {
  ASSERT_TRUE(in_.Next(&data_, &size_));
  EXPECT_EQ(data_, body_.data());
  EXPECT_EQ(size_, 10);
  EXPECT_EQ(in_.ByteCount(), 10);

  // ByteCount() is net of what was given back: 10 - 4 = 6, and 10 again once the four bytes have
  // been handed out a second time.
  in_.BackUp(4);
  EXPECT_EQ(in_.ByteCount(), 6);
  ASSERT_TRUE(in_.Next(&data_, &size_));
  EXPECT_EQ(run_of(data_, size_), "6789");
  EXPECT_EQ(data_, body_.data() + 6);
  EXPECT_EQ(in_.ByteCount(), 10);

  // The re-handed run can be backed up in part again.
  in_.BackUp(1);
  ASSERT_TRUE(in_.Next(&data_, &size_));
  EXPECT_EQ(run_of(data_, size_), "9");

  // At the end, a failed Next() leaves the count as it was.
  EXPECT_FALSE(in_.Next(&data_, &size_));
  EXPECT_EQ(in_.ByteCount(), 10);
}

TEST_F(OneTenByteBuffer, BackUpBeyondWhatMayBeGivenBackThrowsAndChangesNothing) {
  EXPECT_THROW(in_.BackUp(1), std::out_of_range);  // nothing handed out yet
  ASSERT_TRUE(in_.Next(&data_, &size_));
  // One byte more than the run of 10 that Next() just handed out.
  EXPECT_THROW(in_.BackUp(11), std::out_of_range);
  EXPECT_THROW(in_.BackUp(-1), std::out_of_range);
  EXPECT_EQ(in_.ByteCount(), 10);

  in_.BackUp(3);
  // Seven bytes of the run are still out, yet the call is refused: after one BackUp() that gave
  // bytes back, another needs a Next() in between.
  EXPECT_THROW(in_.BackUp(3), std::out_of_range);  // a second BackUp in a row
  in_.BackUp(0);                                    // always allowed
  EXPECT_EQ(in_.ByteCount(), 7);
  EXPECT_EQ(rest_of(in_), "789");
}

TEST_F(OneTenByteBuffer, ReportsNeverInterrupted) {
  // Asks through the base class, which is how code that knows only InterruptibleInputStream gets
  // the answer.
  const InterruptibleInputStream& base = in_;
  EXPECT_FALSE(base.interrupted());
}

TEST(BuffersZeroCopyInputStreamTest, EmptySequenceHasNothingToHandOut) {
  const Buffers none;
  ManyBufferStream in(none);
  const void* data = nullptr;
  // -1 is no size that Next() could report, so finding it afterwards shows that a failed call did
  // not write to `size`.
  int size = -1;
  EXPECT_FALSE(in.Next(&data, &size));
  EXPECT_EQ(size, -1);  // unchanged
  EXPECT_EQ(in.ByteCount(), 0);
}

TEST(BuffersZeroCopyInputStreamTest, EmptyBufferIsHandedOutAsEmptyRun) {
  const boost::asio::const_buffers_1 empty(nullptr, 0);
  OneBufferStream in(empty);
  const void* data = nullptr;
  int size = -1;
  // True with size 0 is a valid answer; a caller must take the false return, not an empty run, as
  // the end of the input.
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(in.Next(&data, &size));
  EXPECT_EQ(in.ByteCount(), 0);
}

TEST(BuffersZeroCopyInputStreamTest, BuffersAreHandedOutInOrderAndWhole) {
  const std::vector<std::string> parts = {"abc", "", "defg"};
  const Buffers buffers = buffers_over(parts);
  ManyBufferStream in(buffers);
  const void* data = nullptr;
  int size = 0;
  for (const std::string& part : parts) {
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(run_of(data, size), part);
    // Equal addresses, not just equal text, show that the run is the caller's memory and not a
    // copy.
    EXPECT_EQ(data, part.data());
  }
  EXPECT_EQ(in.ByteCount(), 7);
  EXPECT_FALSE(in.Next(&data, &size));
}

// A buffer of 2^31 bytes or more does not fit the int of the protobuf
// interface. The buffers only describe memory; the stream must not touch it.
TEST(BuffersZeroCopyInputStreamTest, BufferOfTwoToTheThirtyOneBytesThrows) {
  const char byte = 'x';
  // 2^31 - 1 = 2147483647, the largest size that still fits; the third buffer below is one byte
  // longer.
  const std::size_t largest = std::numeric_limits<int>::max();
  const Buffers buffers = {boost::asio::const_buffer(&byte, 1),
                           boost::asio::const_buffer(&byte, largest),
                           boost::asio::const_buffer(&byte, largest + 1)};
  ManyBufferStream in(buffers);
  const void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(in.Next(&data, &size));
  ASSERT_TRUE(in.Next(&data, &size));
  EXPECT_EQ(size, std::numeric_limits<int>::max());
  // The one-byte buffer in front makes the sum 2^31, which shows that ByteCount() counts beyond
  // the range of int.
  EXPECT_EQ(in.ByteCount(), 1 + static_cast<int64_t>(largest));

  // Reset so that the check after the exception can tell that the failing call left `size` alone.
  size = -1;
  try {
    in.Next(&data, &size);
    FAIL() << "no exception";
  } catch (const boost::numeric::positive_overflow& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
  }
  EXPECT_EQ(size, -1);
  EXPECT_EQ(in.ByteCount(), 1 + static_cast<int64_t>(largest));
  // Still in place: the next Next() meets the same buffer.
  EXPECT_THROW(in.Next(&data, &size), boost::numeric::positive_overflow);
}

// One row of the Skip() table. Names must be unique and made of letters, digits or underscores,
// since GoogleTest builds test names from them.
struct SkipCase {
  std::string name;                // becomes the test's name
  std::vector<std::string> parts;  // the buffers of the sequence
  // The argument of Skip(); it may be negative or lie past the end.
  int skip;
  // Expected result of Skip(): false when the count is negative or exceeds the bytes there are.
  bool returns;
  int64_t byte_count;  // after Skip()
  std::string rest;    // what Next() hands out afterwards; "" = nothing left
};

// GoogleTest finds this overload through the argument's type and prints the case by name instead
// of dumping the bytes of the struct.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipTest : public testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, OverBufferSequence) {
  const SkipCase& c = GetParam();
  const Buffers buffers = buffers_over(c.parts);
  ManyBufferStream in(buffers);
  EXPECT_EQ(in.Skip(c.skip), c.returns);
  EXPECT_EQ(in.ByteCount(), c.byte_count);
  // Reading on checks the real position, which a correct return value and count alone would not
  // prove.
  EXPECT_EQ(rest_of(in), c.rest);
}

const std::vector<std::string> kTen = {"0123456789"};
// The digits of kTen again, cut at offsets 3 and 7, with an empty buffer at the first cut that
// Skip() has to step over.
const std::vector<std::string> kSplit = {"012", "", "3456", "789"};

// A skip past the end still consumes everything: 11 over ten bytes returns false with a count of
// 10. A negative one consumes nothing. "AcrossBoundaries" takes 3 bytes from "012", none from the
// empty buffer and 2 from "3456", which leaves "56" and "789". "IntoLastBuffer" takes 3 + 4 + 1 =
// 8 and leaves "89".
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipTest,
    testing::Values(SkipCase{"Zero", kTen, 0, true, 0, "0123456789"},
                    SkipCase{"IntoBuffer", kTen, 3, true, 3, "3456789"},
                    SkipCase{"WholeBuffer", kTen, 10, true, 10, ""},
                    SkipCase{"PastEnd", kTen, 11, false, 10, ""},
                    SkipCase{"Negative", kTen, -1, false, 0, "0123456789"},
                    SkipCase{"ToBufferBoundary", kSplit, 3, true, 3, "3456789"},
                    SkipCase{"AcrossBoundaries", kSplit, 5, true, 5, "56789"},
                    SkipCase{"IntoLastBuffer", kSplit, 8, true, 8, "89"},
                    SkipCase{"PastEndOfSequence", kSplit, 20, false, 10, ""},
                    SkipCase{"EmptySequence", {}, 1, false, 0, ""}),
    [](const auto& info) { return info.param.name; });

// Parses the whole body split into three buffers at every pair of byte
// boundaries (empty buffers included), which catches faults that a body in
// one piece hides.
TEST(BuffersZeroCopyInputStreamTest, MessageParsesWhenSplitAtEveryByteBoundary) {
  const std::string body = sample_message();
  ASSERT_GT(body.size(), 50u);
  // Parsing the body in one piece first shows that it is valid, so that a failure in the loop
  // points at the split.
  google::protobuf::FileDescriptorProto expected;
  ASSERT_TRUE(expected.ParseFromString(body));

  for (std::size_t i = 0; i <= body.size(); ++i) {
    // Starting j at i covers each split once and includes an empty middle buffer. A body of 51
    // bytes gives 52 * 53 / 2 = 1378 splits.
    for (std::size_t j = i; j <= body.size(); ++j) {
      const Buffers buffers = {boost::asio::const_buffer(body.data(), i),
                               boost::asio::const_buffer(body.data() + i, j - i),
                               boost::asio::const_buffer(body.data() + j, body.size() - j)};
      ManyBufferStream in(buffers);
      google::protobuf::FileDescriptorProto parsed;
      ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in)) << "split at " << i << ", " << j;
      // Comparing the serialized bytes covers all fields at once, where a successful parse could
      // still hide a wrong value.
      ASSERT_EQ(parsed.SerializeAsString(), body) << "split at " << i << ", " << j;
      ASSERT_EQ(in.ByteCount(), static_cast<int64_t>(body.size()));
    }
  }
}

TEST(BuffersZeroCopyInputStreamTest, MessageParsesFromOneByteBuffers) {
  const std::string body = sample_message();
  Buffers buffers;
  for (std::size_t i = 0; i < body.size(); ++i) {
    buffers.emplace_back(body.data() + i, 1);
    // An empty buffer with a null address after each byte: the parser must go on past runs of size
    // 0, and each tag, length or value longer than one byte is cut.
    buffers.emplace_back(nullptr, 0);
  }
  ManyBufferStream in(buffers);
  google::protobuf::FileDescriptorProto parsed;
  ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in));
  EXPECT_EQ(parsed.SerializeAsString(), body);
}

// A coded stream that stops early gives its unread bytes back through
// BackUp() when it goes away; the rest is then where the next reader expects.
TEST(BuffersZeroCopyInputStreamTest, CodedStreamGivesBackWhatItDidNotRead) {
  // 0x96 0x01 is the varint 150: the low seven bits give 22, the next byte adds 1 * 128.
  const std::vector<std::string> parts = {std::string("\x96\x01", 2) + "tail", "!"};
  const Buffers buffers = buffers_over(parts);
  ManyBufferStream in(buffers);
  {
    // The inner block matters: the destructor of `coded` does the BackUp(). Of the 6 bytes in the
    // first buffer 4 are unread, so ByteCount() is 2 only after the block.
    google::protobuf::io::CodedInputStream coded(&in);
    uint32_t value = 0;
    ASSERT_TRUE(coded.ReadVarint32(&value));
    EXPECT_EQ(value, 150u);
  }
  EXPECT_EQ(in.ByteCount(), 2);
  EXPECT_EQ(rest_of(in), "tail!");
}

}  // namespace
