#include "demo_host/EventPrinter.hpp"

#include "demo_host/PrintableText.hpp"

#include <boost/variant/get.hpp>

#include <chrono>

namespace kyzor::demo {
namespace {

// How often a printer with work looks at its queue by itself.
constexpr std::chrono::milliseconds kPollInterval{15};

}  // namespace

namespace {

// A power of two lets `position & mask_` pick the cell: 1000 becomes 1024.
std::uint64_t power_of_two_at_least(std::size_t n) {
  // At least two cells: in a ring of one, the number that marks a cell as filled would equal the
  // one that marks it free for the next position, and a producer would overwrite an unread item.
  std::uint64_t size = 2;
  while (size < n) size *= 2;
  return size;
}

}  // namespace

EventPrinter::EventPrinter(Writer writer, Detail detail, bool keep_values, std::size_t capacity)
    : writer_(std::move(writer)),
      capacity_(power_of_two_at_least(capacity)),
      journal_(detail),
      cells_(new Cell[capacity_]),
      mask_(capacity_ - 1),
      keep_values_(keep_values || detail == Detail::verbose) {
  // Sequence i marks cell i as free for position i. The thread starts only after this, since it
  // reads these numbers at once.
  for (std::uint64_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i);
  thread_ = std::thread([this] { run(); });
}

// run leaves its loop only when it finds the ring empty with stopping_ set, so items queued before
// this are still written before the join returns.
EventPrinter::~EventPrinter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void EventPrinter::request_event(const orv::in_veltra::RequestEvent& event) noexcept {
  try {
    Item item{RequestItem{orv::in_veltra::RequestDoneInfo()}, RequestJournal::Clock::now()};
    auto& copy = std::get<RequestItem>(item.what).event;
    const bool values = keep_values_.load(std::memory_order_relaxed);
    if (const auto* start = boost::get<orv::in_veltra::RequestStartInfo>(&event)) {
      orv::in_veltra::RequestStartInfo slim;
      slim.request_id = start->request_id;
      slim.component_entry = start->component_entry;
      slim.function_name = start->function_name;
      slim.nargout = start->nargout;
      if (values) slim.inputs = start->inputs;
      copy = std::move(slim);
    } else {
      const auto& done = boost::get<orv::in_veltra::RequestDoneInfo>(event);
      auto& slim = boost::get<orv::in_veltra::RequestDoneInfo>(copy);
      slim.request_id = done.request_id;
      slim.error = done.error;
      if (values) slim.outputs = done.outputs;
    }
    push(std::move(item), true);
  } catch (...) {
    dropped_.fetch_add(1);  // no memory for the copy
  }
}

void EventPrinter::request_record(const orv::in_veltra::RequestRecord& record) noexcept {
  try {
    push({RecordItem{record}, RequestJournal::Clock::now()}, true);
  } catch (...) {
    dropped_.fetch_add(1);
  }
}

void EventPrinter::log_event(const orv::in_veltra::LogEventInfo& record) noexcept {
  try {
    push({LogItem{record}, RequestJournal::Clock::now()}, true);
  } catch (...) {
    dropped_.fetch_add(1);
  }
}

void EventPrinter::print_line(std::string line) {
  line += '\n';
  push({std::move(line), RequestJournal::Clock::now()}, false);
}

void EventPrinter::print_record(std::string source, std::string text) {
  push({Record{std::move(source), std::move(text)}, RequestJournal::Clock::now()}, false);
}

void EventPrinter::report(Report report) { push({std::move(report), RequestJournal::Clock::now()}, false); }

// Changes only how later items are formatted; whether arrays are copied stays with keep_values_.
void EventPrinter::set_detail(Detail detail) { push({detail, RequestJournal::Clock::now()}, false); }

void EventPrinter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_.load();
  wake_.notify_one();
  written_.wait(lock, [&] { return written_up_to_ >= target; });
}

// Position `at` uses cell `at & mask_`, which is free when its sequence equals `at`, filled at `at
// + 1`, and free for the next lap at `at + capacity_`. With 4 cells, position 5 uses cell 1: if
// that still holds position 1's item its sequence is 2, the lead is -3 and the ring is full. A
// positive lead means another producer took the position.
bool EventPrinter::try_push(Item& item) noexcept {
  std::uint64_t at = enqueue_at_.load(std::memory_order_relaxed);
  Cell* cell = nullptr;
  for (;;) {
    cell = &cells_[at & mask_];
    const std::uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
    const auto lead = static_cast<std::int64_t>(sequence - at);
    if (lead == 0) {
      // A failed exchange loads the current position into `at`, so the loop tries again with fresh
      // values.
      if (enqueue_at_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) break;
    } else if (lead < 0) {
      return false;  // the printer has not emptied this cell yet
    } else {
      at = enqueue_at_.load(std::memory_order_relaxed);
    }
  }
  cell->item = std::move(item);  // the printer emptied it: moving in does not throw
  // The release store publishes the item: the printer's acquire load of this number guarantees
  // that it sees the whole move.
  cell->sequence.store(at + 1, std::memory_order_release);
  return true;
}

void EventPrinter::push(Item&& item, bool droppable) noexcept {
  while (!try_push(item)) {
    if (droppable) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::this_thread::yield();  // the program's own lines wait for room
  }
  // The fill check below tests for equality with half the capacity, so a growing backlog wakes the
  // printer about once as it passes that point (8192 items by default), not on every push.
  const std::uint64_t queued = queued_.fetch_add(1) + 1;
  // A busy printer comes by itself; wake it only when it sleeps, when the
  // ring fills up, or for a line of the program's own.
  if (sleeping_.load() || !droppable || queued - written_hint_.load(std::memory_order_relaxed) == capacity_ / 2) {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
}

std::size_t EventPrinter::drain(std::string& out) {
  std::size_t handled = 0;
  for (;;) {
    Cell& cell = cells_[dequeue_at_ & mask_];
    if (cell.sequence.load(std::memory_order_acquire) != dequeue_at_ + 1) return handled;
    try {
      handle(cell.item, out);
    } catch (...) {
      // Memory ran out while formatting: this item's lines are lost.
    }
    cell.item.what = Empty{};  // frees what the item held
    cell.sequence.store(dequeue_at_ + mask_ + 1, std::memory_order_release);
    ++dequeue_at_;
    ++handled;
  }
}

bool EventPrinter::queue_empty() const noexcept {
  return cells_[dequeue_at_ & mask_].sequence.load(std::memory_order_acquire) != dequeue_at_ + 1;
}

void EventPrinter::run() noexcept {
  std::string out;
  std::uint64_t reported_drops = 0;
  bool busy = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (queue_empty()) {
        if (stopping_) break;
        if (busy) {
          wake_.wait_for(lock, kPollInterval);
        } else {
          // Producers that see sleeping_ set lock the mutex to notify, so
          // none of them slips between the check and the wait.
          sleeping_.store(true);
          wake_.wait(lock, [&] { return !queue_empty() || stopping_; });
          sleeping_.store(false);
        }
      }
    }
    const std::size_t handled = drain(out);
    busy = handled > 0;
    try {
      if (const std::uint64_t drops = dropped_.load(); drops != reported_drops) {
        out += iso_time(RequestJournal::Clock::now()) + " [printer] " + std::to_string(drops - reported_drops) +
               " events dropped: the printer fell behind (" + std::to_string(drops) + " so far)\n";
        reported_drops = drops;
      }
      if (!out.empty()) writer_(printable(out, Newlines::kept));
    } catch (...) {
      // Memory ran out while formatting: those lines are lost.
    }
    out.clear();
    written_hint_.store(written_hint_.load(std::memory_order_relaxed) + handled, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    written_up_to_ += handled;
    written_.notify_all();
  }
}

void EventPrinter::handle(Item& item, std::string& out) {
  std::visit(
      [&](auto& what) {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, RequestItem>) {
          journal_.on_request(what.event, item.at, out);
        } else if constexpr (std::is_same_v<T, RecordItem>) {
          journal_.on_record(what.record, item.at, out);
        } else if constexpr (std::is_same_v<T, LogItem>) {
          journal_.on_log(what.record, item.at, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += what;
        } else if constexpr (std::is_same_v<T, Record>) {
          out += iso_time(item.at) + " [" + what.source + "] " + what.text + '\n';
        } else if constexpr (std::is_same_v<T, Report>) {
          out += what(journal_);
        } else if constexpr (std::is_same_v<T, Detail>) {
          journal_.set_detail(what);
        }
      },
      item.what);
}

}  // namespace kyzor::demo
