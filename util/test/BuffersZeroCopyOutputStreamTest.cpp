/*
 * Checks a protobuf output stream that lets a message be written straight into a sequence of Asio
 * buffers. Hand-driven tests fix the rules of Next(), BackUp() and ByteCount(), including empty
 * and oversized buffers. The others serialize a sample message into an area that fits exactly, is
 * too large or is too small, and compare the area byte by byte. The area belongs to the test and
 * must outlive the stream.
 */
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"

#include "StreamTestSupport.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using orv::util::protobuf::io::BuffersZeroCopyOutputStream;
using stream_test::sample_message;
using OneBufferStream = BuffersZeroCopyOutputStream<boost::asio::mutable_buffers_1>;
using Buffers = std::vector<boost::asio::mutable_buffer>;
using ManyBufferStream = BuffersZeroCopyOutputStream<Buffers>;

// area_ must stay declared before buffers_, and buffers_ before out_, because each is initialized
// from the one above. The dots make bytes that were not written recognizable.
class OneSixteenByteBuffer : public testing::Test {
 protected:
  std::string area_ = std::string(16, '.');
  const boost::asio::mutable_buffers_1 buffers_{area_.data(), area_.size()};
  OneBufferStream out_{buffers_};
  void* data_ = nullptr;
  int size_ = 0;
};

TEST_F(OneSixteenByteBuffer, BackedUpBytesAreNotHandedOutAgain) {
  // False tells protobuf to copy data into the buffers rather than hand the stream pointers to
  // memory of its own.
  EXPECT_FALSE(out_.AllowsAliasing());
  ASSERT_TRUE(out_.Next(&data_, &size_));
  EXPECT_EQ(data_, area_.data());
  EXPECT_EQ(size_, 16);
  EXPECT_EQ(out_.ByteCount(), 16);
  out_.BackUp(6);
  EXPECT_EQ(out_.ByteCount(), 10);
  // Unlike the input stream, this one does not offer bytes again after BackUp(). They count as
  // unused space at the end of the output: 16 - 6 = 10 bytes are written, and with no further
  // buffer Next() fails.
  EXPECT_FALSE(out_.Next(&data_, &size_));
  EXPECT_EQ(out_.ByteCount(), 10);
}

TEST_F(OneSixteenByteBuffer, BackUpBeyondWhatMayBeGivenBackThrowsAndChangesNothing) {
  EXPECT_THROW(out_.BackUp(1), std::out_of_range);
  out_.BackUp(0);  // always allowed
  ASSERT_TRUE(out_.Next(&data_, &size_));
  EXPECT_THROW(out_.BackUp(17), std::out_of_range);
  EXPECT_THROW(out_.BackUp(-1), std::out_of_range);
  // Giving back the whole run is allowed and brings the count to 0; after that not even one byte
  // may be returned.
  out_.BackUp(16);
  EXPECT_THROW(out_.BackUp(1), std::out_of_range);
  EXPECT_EQ(out_.ByteCount(), 0);
}

TEST(BuffersZeroCopyOutputStreamTest, EmptySequenceAndEmptyBuffer) {
  const Buffers none;
  ManyBufferStream nothing(none);
  void* data = nullptr;
  int size = -1;
  EXPECT_FALSE(nothing.Next(&data, &size));
  EXPECT_EQ(size, -1);

  const boost::asio::mutable_buffers_1 empty(nullptr, 0);
  OneBufferStream one_empty(empty);
  // As on the input side, an empty buffer is handed out as a run of size 0, and only the following
  // call reports the end.
  ASSERT_TRUE(one_empty.Next(&data, &size));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(one_empty.Next(&data, &size));
  EXPECT_EQ(one_empty.ByteCount(), 0);
}

// The buffers only describe memory; the stream must not touch it.
TEST(BuffersZeroCopyOutputStreamTest, BufferOfTwoToTheThirtyOneBytesThrows) {
  char byte = 'x';
  // 2^31 - 1, the largest size an int holds; the second buffer is one byte longer and must be
  // refused.
  const std::size_t largest = std::numeric_limits<int>::max();
  const Buffers buffers = {boost::asio::mutable_buffer(&byte, largest),
                           boost::asio::mutable_buffer(&byte, largest + 1)};
  ManyBufferStream out(buffers);
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(out.Next(&data, &size));
  EXPECT_EQ(size, std::numeric_limits<int>::max());
  size = -1;
  EXPECT_THROW(out.Next(&data, &size), boost::numeric::positive_overflow);
  EXPECT_EQ(size, -1);
  // The refused buffer is not counted, so the total is still that of the first one.
  EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(largest));
}

// Writes a message, sized first, into exactly that much space split into
// two buffers at every byte boundary, as the response path does with one.
TEST(BuffersZeroCopyOutputStreamTest, MessageIsWrittenWhenSplitAtEveryByteBoundary) {
  const std::string expected = sample_message();
  google::protobuf::FileDescriptorProto message;
  ASSERT_TRUE(message.ParseFromString(expected));

  for (std::size_t i = 0; i <= expected.size(); ++i) {
    // There is no spare byte: a stream that lost even one at the boundary would run out of space
    // and make serialization fail. At i = 0 and at i = expected.size() one of the two buffers is
    // empty.
    std::string area(expected.size(), '\0');
    const Buffers buffers = {boost::asio::mutable_buffer(area.data(), i),
                             boost::asio::mutable_buffer(area.data() + i, area.size() - i)};
    ManyBufferStream out(buffers);
    ASSERT_TRUE(message.SerializeToZeroCopyStream(&out)) << "split at " << i;
    ASSERT_EQ(out.ByteCount(), static_cast<int64_t>(expected.size())) << "split at " << i;
    ASSERT_EQ(area, expected) << "split at " << i;
  }
}

TEST(BuffersZeroCopyOutputStreamTest, LargerAreaIsWrittenInPartAndBackedUp) {
  const std::string expected = sample_message();
  google::protobuf::FileDescriptorProto message;
  ASSERT_TRUE(message.ParseFromString(expected));
  // The serializer may be handed all of this space at once; it must return the 40 unused bytes
  // through BackUp() for ByteCount() to equal the message size.
  std::string area(expected.size() + 40, '.');
  const boost::asio::mutable_buffers_1 buffers(area.data(), area.size());
  OneBufferStream out(buffers);
  ASSERT_TRUE(message.SerializeToZeroCopyStream(&out));
  EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(area.substr(0, expected.size()), expected);
  // The dots behind the message show that nothing was written past its end.
  EXPECT_EQ(area.substr(expected.size()), std::string(40, '.'));
}

TEST(BuffersZeroCopyOutputStreamTest, TooSmallAreaMakesSerializationFail) {
  google::protobuf::FileDescriptorProto message;
  ASSERT_TRUE(message.ParseFromString(sample_message()));
  std::string area(10, '\0');
  const boost::asio::mutable_buffers_1 buffers(area.data(), area.size());
  OneBufferStream out(buffers);
  // Once the ten bytes are used up Next() returns false, which protobuf reports as a failed
  // serialization. The area may then hold the beginning of a message.
  EXPECT_FALSE(message.SerializeToZeroCopyStream(&out));
  // Only an upper bound, because how much protobuf has written when it gives up is its own affair.
  EXPECT_LE(out.ByteCount(), 10);
}

}  // namespace
