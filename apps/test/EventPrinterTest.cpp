#include "demo_host/EventPrinter.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>

namespace kyzor::demo {
namespace {

orv::in_veltra::LogEventInfo record(const std::string& message) {
  orv::in_veltra::LogEventInfo info;
  info.severity = "warning";
  info.message = message;
  return info;
}

// What the printer wrote, with a gate that can hold its thread in the
// writer.
struct Output {
  std::mutex mutex;
  std::string text;  // guarded by mutex
  std::promise<void> entered;
  std::shared_future<void> open;
  bool first = true;

  // The writer captures this, so an Output has to outlive the printer that uses it, and open has
  // to be set before the first write.
  EventPrinter::Writer writer() {
    return [this](std::string_view written) {
      // A promise can be fulfilled only once, so only the first write signals and waits.
      if (first) {
        first = false;
        entered.set_value();
        open.wait();
      }
      std::lock_guard lock(mutex);
      text += written;
    };
  }
};

// Whatever a record carries from a client, the printer writes no byte a
// terminal acts on but the newlines that end its lines.
TEST(EventPrinterTest, WritesNoControlBytesButTheLinesNewlines) {
  Output out;
  std::promise<void> gate;
  out.open = gate.get_future().share();
  gate.set_value();
  {
    EventPrinter printer(out.writer(), Detail::lines, false);
    printer.log_event(record("Request refused (\x1b]0;owned\x07/echo): bell\x07, C1 \xc2\x9b, byte \xff"));
    printer.print_line("typed \x1b[2J");
    printer.flush();
  }
  std::lock_guard lock(out.mutex);
  EXPECT_NE(out.text.find("[warning] Request refused (\\x1B]0;owned\\x07/echo): bell\\x07, C1 \\u009B, byte \\xFF\n"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("typed \\x1B[2J\n"), std::string::npos) << out.text;
  for (const char c : out.text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << "byte " << static_cast<int>(byte);
  }
}

TEST(EventPrinterTest, AFullQueueDropsAndCountsEventsButNeverTheProgramsLines) {
  Output out;
  std::promise<void> gate;
  out.open = gate.get_future().share();
  EventPrinter printer(out.writer(), Detail::lines, false, 4);
  printer.print_line("first");
  out.entered.get_future().wait();  // the printer's thread is held in the writer
  // "first" has already left the queue, so events 0 to 3 fill the 4 cells and events 4 to 9 are
  // dropped: 10 - 4 = 6.
  for (int i = 0; i < 10; ++i) printer.log_event(record("event " + std::to_string(i)));
  EXPECT_EQ(printer.dropped(), 6u) << "4 cells, all of them filled";
  gate.set_value();
  printer.print_line("last");
  printer.flush();
  std::lock_guard lock(out.mutex);
  for (int i = 0; i < 4; ++i) EXPECT_NE(out.text.find("[warning] event " + std::to_string(i) + "\n"), std::string::npos);
  EXPECT_EQ(out.text.find("event 4"), std::string::npos);
  EXPECT_NE(out.text.find(" [printer] 6 events dropped: the printer fell behind (6 so far)\n"), std::string::npos);
  EXPECT_EQ(out.text.rfind("first\n", 0), 0u);
  EXPECT_NE(out.text.find("last\n"), std::string::npos);
}

TEST(EventPrinterTest, LinesComeInTheOrderTheyWereQueuedAcrossThreads) {
  Output out;
  std::promise<void> gate;
  // Opened in advance, so the first write does not block.
  gate.set_value();
  out.open = gate.get_future().share();
  {
    EventPrinter printer(out.writer(), Detail::lines, false);
    std::thread other([&] {
      for (int i = 0; i < 100; ++i) printer.log_event(record("b" + std::to_string(i)));
    });
    for (int i = 0; i < 100; ++i) printer.print_line("a" + std::to_string(i));
    other.join();
  }  // the destructor writes everything queued
  std::lock_guard lock(out.mutex);
  std::size_t a = 0, b = 0;
  for (int i = 0; i < 100; ++i) {
    const std::size_t at_a = out.text.find("a" + std::to_string(i) + "\n");
    const std::size_t at_b = out.text.find("] b" + std::to_string(i) + "\n");
    ASSERT_NE(at_a, std::string::npos);
    ASSERT_NE(at_b, std::string::npos);
    // The + 1 lets the very first line stand at position 0, where a still is 0 too.
    EXPECT_GT(at_a + 1, a) << i;
    EXPECT_GT(at_b + 1, b) << i;
    a = at_a;
    b = at_b;
  }
}

}  // namespace
}  // namespace kyzor::demo
