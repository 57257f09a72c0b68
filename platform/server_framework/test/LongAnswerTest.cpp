// A long answer to a client that reads it slowly but steadily: 100 MiB at
// 32 MiB/s, over three times the write timeout of one second. The write
// timeout ends only a write that stalls, so the answer arrives whole. (The
// quick cases of slow and stopping readers are in HttpServiceTest.)
#include "TestServer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(LongAnswerTest, HundredMebibytesReadOverSeveralWriteTimeoutsArriveWhole) {
  constexpr std::size_t answer_bytes = std::size_t{100} << 20;
  boost::intrusive_ptr<orv::test::FakeBroker> broker(new orv::test::FakeBroker);
  broker->answer = orv::test::Answer::sized;
  broker->answer_bytes = answer_bytes;
  orv::config::HttpSettings settings;
  settings.write_timeout = 1s;
  orv::test::TestServer server(broker, settings);
  const auto answer = orv::test::read_paced(server.port(), {std::size_t{32} << 20});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_length, answer_bytes);
  EXPECT_TRUE(answer.complete) << answer.body_bytes << " body bytes came";
  EXPECT_TRUE(answer.intact);
  EXPECT_GT(answer.took, 3 * settings.write_timeout);  // the premise: the reading outlasts the timeout
}

}  // namespace
