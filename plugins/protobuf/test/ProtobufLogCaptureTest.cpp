/*
 * Checks that a ProtobufLogCapture collects, as formatted text, what protobuf logs on its own
 * thread while it lives, and that other lines reach the handler installed before it. The fixture
 * makes earlier_handler that previous handler; the tests log through log_line and compare a
 * capture's text() with what landed in earlier_lines. The log handler is one for the whole
 * process, so the fixture puts back the one it replaced.
 */
#include "orv/plugins/protobuf/detail/ProtobufLogCapture.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using orv::plugins::protobuf::detail::ProtobufLogCapture;
namespace gp = google::protobuf;

void log_line(gp::LogLevel level, const char* file, int line, const std::string& message) {
  // The assignment to LogFinisher is what hands the message to the current handler; a LogMessage
  // alone only gathers the text.
  gp::internal::LogFinisher() = gp::internal::LogMessage(level, file, line) << message;
}

// A handler standing for whatever the process had installed before.
std::mutex earlier_mutex;
std::vector<std::string> earlier_lines;  // guarded by earlier_mutex
void earlier_handler(gp::LogLevel, const char*, int, const std::string& message) {
  const std::lock_guard<std::mutex> lock(earlier_mutex);
  earlier_lines.push_back(message);
}

class ProtobufLogCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    earlier_lines.clear();
    saved_ = gp::SetLogHandler(&earlier_handler);
  }
  void TearDown() override { gp::SetLogHandler(saved_); }

 private:
  gp::LogHandler* saved_ = nullptr;
};

TEST_F(ProtobufLogCaptureTest, FormatsEachLineAndRestoresThePreviousHandler) {
  {
    ProtobufLogCapture capture;
    EXPECT_EQ(capture.text(), "");
    log_line(gp::LOGLEVEL_WARNING, "a.proto", 7, "m");
    log_line(gp::LOGLEVEL_INFO, "b.cc", 12, "second");
    // An empty message leaves two spaces in a row, the one after the colon and the one before the
    // parenthesis.
    log_line(gp::LOGLEVEL_ERROR, "c.cc", 0, "");
    EXPECT_EQ(capture.text(),
              "[google::protobuf] WARNING: m (file: a.proto:7)\n"
              "[google::protobuf] INFO: second (file: b.cc:12)\n"
              "[google::protobuf] ERROR:  (file: c.cc:0)\n");
  }
  EXPECT_TRUE(earlier_lines.empty());
  log_line(gp::LOGLEVEL_WARNING, "a.proto", 8, "after");
  EXPECT_EQ(earlier_lines, std::vector<std::string>{"after"});
  // SetLogHandler returns the handler it replaces, so setting the same one again reads which was
  // current without changing it.
  EXPECT_EQ(gp::SetLogHandler(&earlier_handler), &earlier_handler);
}

TEST_F(ProtobufLogCaptureTest, LevelNames) {
  using orv::plugins::protobuf::detail::format_protobuf_log_line;
  // Formatted directly, not logged: protobuf throws or aborts after handling a fatal message.
  EXPECT_EQ(format_protobuf_log_line(gp::LOGLEVEL_FATAL, "f", 1, "x"),
            "[google::protobuf] FATAL: x (file: f:1)\n");
  // A level without a name is printed as its number.
  EXPECT_EQ(format_protobuf_log_line(static_cast<gp::LogLevel>(9), "f", 1, "x"),
            "[google::protobuf] 9: x (file: f:1)\n");
}

TEST_F(ProtobufLogCaptureTest, NestedCapturesOnOneThread) {
  ProtobufLogCapture outer;
  log_line(gp::LOGLEVEL_INFO, "f", 1, "outer 1");
  {
    ProtobufLogCapture inner;
    log_line(gp::LOGLEVEL_INFO, "f", 2, "inner");
    EXPECT_EQ(inner.text(), "[google::protobuf] INFO: inner (file: f:2)\n");
  }
  log_line(gp::LOGLEVEL_INFO, "f", 3, "outer 2");
  EXPECT_EQ(outer.text(),
            "[google::protobuf] INFO: outer 1 (file: f:1)\n"
            "[google::protobuf] INFO: outer 2 (file: f:3)\n");
}

// Captures on several threads at once collect only their own lines; a
// thread without a capture still reaches the previous handler.
TEST_F(ProtobufLogCaptureTest, OverlappingCapturesKeepTheirLinesApart) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string mine = "thread " + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        ProtobufLogCapture capture;
        log_line(gp::LOGLEVEL_WARNING, "t.cc", t, mine);
        log_line(gp::LOGLEVEL_WARNING, "t.cc", t, mine);
        const std::string line = "[google::protobuf] WARNING: " + mine + " (file: t.cc:" +
                                 std::to_string(t) + ")\n";
        // Each round logs two lines and expects exactly those two, so a line lost or one from
        // another thread counts as wrong.
        if (capture.text() != line + line) ++wrong;
      }
    });
  }
  {
    // Lines of this thread, which has no capture, while the others capture.
    for (int i = 0; i < 50; ++i) log_line(gp::LOGLEVEL_INFO, "main.cc", i, "uncaptured");
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::lock_guard<std::mutex> lock(earlier_mutex);
  // Only this thread's 50 lines may arrive here, none of the 4 * 200 * 2 = 1600 captured ones.
  EXPECT_EQ(earlier_lines.size(), 50u);
  EXPECT_EQ(gp::SetLogHandler(&earlier_handler), &earlier_handler);
}

}  // namespace
