#include "demo_host/EventPrinter.hpp"

#include <chrono>

namespace kyzor::demo {
namespace {

// How often a printer with work looks at its queue by itself.
constexpr std::chrono::milliseconds kPollInterval{15};

}  // namespace

EventPrinter::EventPrinter(Writer writer, Detail detail, std::size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity), journal_(detail) {
  queue_.reserve(1024);
  thread_ = std::thread([this] { run(); });
}

EventPrinter::~EventPrinter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void EventPrinter::request_event(const orv::in_veltra::RequestEvent& event, std::uint64_t generation) noexcept {
  try {
    push({RequestItem{event, generation}, RequestJournal::Clock::now()}, true);
  } catch (...) {
    dropped_.fetch_add(1);  // no memory for the copy
  }
}

void EventPrinter::log_event(const orv::in_veltra::LogEventInfo& record) noexcept {
  try {
    push({LogItem{record, std::this_thread::get_id()}, RequestJournal::Clock::now()}, true);
  } catch (...) {
    dropped_.fetch_add(1);
  }
}

void EventPrinter::print_line(std::string line) {
  line += '\n';
  push({std::move(line), RequestJournal::Clock::now()}, false);
}

void EventPrinter::report(Report report) { push({std::move(report), RequestJournal::Clock::now()}, false); }

void EventPrinter::new_generation(std::uint64_t generation) {
  push({Generation{generation}, RequestJournal::Clock::now()}, false);
}

void EventPrinter::set_detail(Detail detail) { push({detail, RequestJournal::Clock::now()}, false); }

void EventPrinter::settle() { push({Settle{}, RequestJournal::Clock::now()}, false); }

void EventPrinter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  wake_.notify_one();
  written_.wait(lock, [&] { return written_up_to_ >= target; });
}

void EventPrinter::push(Item&& item, bool droppable) noexcept {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (droppable && queue_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return;
    }
    try {
      queue_.push_back(std::move(item));
    } catch (...) {
      dropped_.fetch_add(1);
      return;
    }
    ++queued_;
    // A busy printer comes by itself; wake it early only when the queue
    // fills up or a line of the program's own waits.
    wake = sleeping_ || !droppable || queue_.size() == capacity_ / 2;
  }
  if (wake) wake_.notify_one();
}

void EventPrinter::run() noexcept {
  std::vector<Item> batch;
  batch.reserve(1024);
  std::string out;
  std::uint64_t reported_drops = 0;
  bool busy = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      if (busy || journal_.waiting()) {
        wake_.wait_for(lock, kPollInterval);
      } else {
        sleeping_ = true;
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        sleeping_ = false;
      }
    }
    batch.swap(queue_);
    const std::uint64_t handled = written_up_to_ + batch.size();
    lock.unlock();

    busy = !batch.empty();
    try {
      for (Item& item : batch) handle(item, out);
      journal_.on_tick(RequestJournal::Clock::now(), out);
      if (const std::uint64_t drops = dropped_.load(); drops != reported_drops) {
        out += iso_time(RequestJournal::Clock::now()) + " [printer] " + std::to_string(drops - reported_drops) +
               " events dropped: the printer fell behind (" + std::to_string(drops) + " so far)\n";
        reported_drops = drops;
      }
      if (!out.empty()) writer_(out);
    } catch (...) {
      // Memory ran out while formatting: those lines are lost.
    }
    out.clear();
    batch.clear();

    lock.lock();
    written_up_to_ = handled;
    written_.notify_all();
  }
  // The end: whatever still waits for the rest of its request is written.
  try {
    journal_.on_new_generation(UINT64_MAX, RequestJournal::Clock::now(), out);
    if (!out.empty()) writer_(out);
  } catch (...) {
  }
}

void EventPrinter::handle(Item& item, std::string& out) {
  std::visit(
      [&](auto& what) {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, RequestItem>) {
          journal_.on_request(what.event, what.generation, item.at, out);
        } else if constexpr (std::is_same_v<T, LogItem>) {
          journal_.on_log(what.record, what.thread, item.at, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += what;
        } else if constexpr (std::is_same_v<T, Report>) {
          out += what(journal_);
        } else if constexpr (std::is_same_v<T, Generation>) {
          journal_.on_new_generation(what.value, item.at, out);
        } else if constexpr (std::is_same_v<T, Detail>) {
          journal_.set_detail(what);
        } else {
          journal_.on_new_generation(0, item.at + RequestJournal::kPatience * 100, out);
        }
      },
      item.what);
}

}  // namespace kyzor::demo
