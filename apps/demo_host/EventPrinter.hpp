// The demo host's printer: takes the server's request records, request
// events and log records, and the program's own lines, into a bounded
// queue, and formats and writes them on a thread of its own
// (RequestJournal makes the lines), so that the threads that serve
// requests only copy an event and go on.
//
// The server's threads never wait for the printer: when the queue is full
// an event is dropped and counted (the printer says how many it lost), and
// they wake the printer only when it sleeps with nothing to do; a printer
// that has work looks at the queue every few milliseconds by itself. The
// program's own lines and the console's reports are never dropped.
//
// What it writes holds no byte a terminal acts on but the newlines that
// end its lines: the rest of the control bytes a client may have sent are
// escaped (see PrintableText.hpp).
//
// Threads: every operation may be called from any thread, listeners
// included. The writer is called on the printer's thread only.
#pragma once

#include "demo_host/RequestJournal.hpp"

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/in_veltra/RequestRecord.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

  static constexpr std::size_t kDefaultCapacity = 1 << 14;

  // Starts the printer's thread. `capacity` is rounded up to a power of
  // two. The events' arrays are kept (for --verbose and "show") when
  // `keep_values` or when the detail is verbose. Throws std::system_error
  // when the thread cannot be made.
  EventPrinter(Writer writer, Detail detail, bool keep_values, std::size_t capacity = kDefaultCapacity);
  EventPrinter(const EventPrinter&) = delete;
  EventPrinter& operator=(const EventPrinter&) = delete;
  // Writes everything queued, then ends the thread.
  ~EventPrinter();

  // For the listeners: queue the event and return.
  void request_event(const orv::in_veltra::RequestEvent& event) noexcept;
  void request_record(const orv::in_veltra::RequestRecord& record) noexcept;
  void log_event(const orv::in_veltra::LogEventInfo& record) noexcept;

  // One line of the program's own, written in order with the rest.
  void print_line(std::string line);
  // A record of the program's own, "<time> [<source>] <text>", stamped now.
  void print_record(std::string source, std::string text);
  // Runs `report` on the printer's thread, after everything queued before
  // it, and writes what it returns.
  void report(Report report);
  void set_detail(Detail detail);
  // Whether the listeners copy the events' arrays. Without them a request
  // line is the same, and "show" tells no values; copies made on the
  // server's threads and freed on the printer's cost the server more than
  // the line.
  void keep_values(bool keep) noexcept { keep_values_.store(keep); }
  // Waits until everything queued before the call has been written.
  void flush();

  // Events dropped so far because the queue was full.
  std::uint64_t dropped() const noexcept { return dropped_.load(); }

 private:
  struct RequestItem {
    orv::in_veltra::RequestEvent event;  // its arrays only when they are kept
  };
  struct RecordItem {
    orv::in_veltra::RequestRecord record;
  };
  struct LogItem {
    orv::in_veltra::LogEventInfo record;
  };
  struct Record {
    std::string source;
    std::string text;
  };
  struct Empty {};
  struct Item {
    std::variant<Empty, RequestItem, RecordItem, LogItem, std::string, Record, Report, Detail> what;
    RequestJournal::Clock::time_point at;
  };

  // The queue: a ring of cells that producers claim with one atomic
  // compare-and-swap and fill (no lock, so no producer ever sleeps on it,
  // and no allocation per event); the printer empties the cells in order.
  struct Cell {
    std::atomic<std::uint64_t> sequence{0};
    Item item;
  };

  // Queues `item`; false when the ring is full.
  bool try_push(Item& item) noexcept;
  void push(Item&& item, bool droppable) noexcept;
  void run() noexcept;
  void handle(Item& item, std::string& out);
  // Handles what was queued, oldest first; returns how many items.
  std::size_t drain(std::string& out);
  bool queue_empty() const noexcept;

  Writer writer_;
  const std::uint64_t capacity_;
  RequestJournal journal_;  // printer thread only

  const std::unique_ptr<Cell[]> cells_;
  const std::uint64_t mask_;              // cells - 1 (a power of two)
  std::atomic<std::uint64_t> enqueue_at_{0};
  std::uint64_t dequeue_at_ = 0;          // printer thread only
  std::atomic<bool> keep_values_;         // copy the events' arrays
  std::atomic<bool> sleeping_{false};     // the printer waits without a timeout
  std::atomic<std::uint64_t> queued_{0};  // items ever queued
  std::atomic<std::uint64_t> written_hint_{0};  // items handled, for the producers' fill check
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex mutex_;
  std::condition_variable wake_;     // work for the printer, or its end
  std::condition_variable written_;  // written_up_to_ moved
  bool stopping_ = false;            // guarded by mutex_
  std::uint64_t written_up_to_ = 0;  // guarded by mutex_; items handled
  std::thread thread_;
};

}  // namespace kyzor::demo
