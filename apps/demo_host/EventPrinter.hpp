// The demo host's printer: takes the server's request events and log
// records, and the program's own lines, into a bounded queue, and formats
// and writes them on a thread of its own (RequestJournal makes the lines),
// so that the threads that serve requests only copy an event and go on.
//
// The server's threads never wait for the printer: when the queue is full
// an event is dropped and counted (the printer says how many it lost), and
// they wake the printer only when it sleeps with nothing to do; a printer
// that has work looks at the queue every few milliseconds by itself. The
// program's own lines and the console's reports are never dropped.
//
// Threads: every operation may be called from any thread, listeners
// included. The writer is called on the printer's thread only.
#pragma once

#include "demo_host/RequestJournal.hpp"

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace kyzor::demo {

class EventPrinter {
 public:
  // Writes text (whole lines) wherever the printer's output goes.
  using Writer = std::function<void(std::string_view)>;
  // Makes text from the journal on the printer's thread (a console report).
  using Report = std::function<std::string(RequestJournal&)>;

  static constexpr std::size_t kDefaultCapacity = 1 << 16;

  // Starts the printer's thread. Throws std::system_error when it cannot.
  EventPrinter(Writer writer, Detail detail, std::size_t capacity = kDefaultCapacity);
  EventPrinter(const EventPrinter&) = delete;
  EventPrinter& operator=(const EventPrinter&) = delete;
  // Writes everything queued, then ends the thread.
  ~EventPrinter();

  // For the listeners: queue the event and return. `generation` tells the
  // server run whose listener received the event.
  void request_event(const orv::in_veltra::RequestEvent& event, std::uint64_t generation) noexcept;
  void log_event(const orv::in_veltra::LogEventInfo& record) noexcept;

  // One line of the program's own, written in order with the rest.
  void print_line(std::string line);
  // Runs `report` on the printer's thread, after everything queued before
  // it, and writes what it returns.
  void report(Report report);
  // A new server run, whose request numbers begin again at 0.
  void new_generation(std::uint64_t generation);
  void set_detail(Detail detail);
  // Writes what waits for the rest of its request (at the end of a run).
  void settle();
  // Waits until everything queued before the call has been written.
  void flush();

  // Events dropped so far because the queue was full.
  std::uint64_t dropped() const noexcept { return dropped_.load(); }

 private:
  struct RequestItem {
    orv::in_veltra::RequestEvent event;
    std::uint64_t generation;
  };
  struct LogItem {
    orv::in_veltra::LogEventInfo record;
    std::thread::id thread;
  };
  struct Generation {
    std::uint64_t value;
  };
  struct Settle {};
  struct Item {
    std::variant<RequestItem, LogItem, std::string, Report, Generation, Detail, Settle> what;
    RequestJournal::Clock::time_point at;
  };

  void push(Item&& item, bool droppable) noexcept;
  void run() noexcept;
  void handle(Item& item, std::string& out);

  Writer writer_;
  const std::size_t capacity_;
  RequestJournal journal_;  // printer thread only

  std::mutex mutex_;
  std::condition_variable wake_;      // work for the printer, or its end
  std::condition_variable written_;   // written_up_to_ moved
  std::vector<Item> queue_;           // guarded by mutex_
  bool sleeping_ = false;             // guarded by mutex_; the printer waits without a timeout
  bool stopping_ = false;             // guarded by mutex_
  std::uint64_t queued_ = 0;          // guarded by mutex_; items ever queued
  std::uint64_t written_up_to_ = 0;   // guarded by mutex_; items handled
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace kyzor::demo
