#include "cmddistributor/CmdDistributor.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/exception_ptr.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>

#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "hyarray/hyArray.hpp"
#include "platform/thread/Spinner.hpp"

namespace cmddistributor {

namespace {

constexpr const char* cancelled_message = "Call cancelled: the server is stopping.";
constexpr const char* shutdown_message = "Call cancelled: the host command queue is shutting down.";

boost::exception_ptr cancellation(const std::string& message) {
  return boost::copy_exception(
      RuntimeException(vtutil::cmddistributor::in_execution_cancelled, message));
}

// How long a queue thread that runs out of work spins before it sleeps,
// when a CPU is free for it and its recent waits were short (see Spinner).
// A call queued, or a call ended, within this time is taken up without a
// sleep and a wake-up (a wake-up costs both threads several microseconds,
// more on a virtual machine). An idle queue spins at most once, then sleeps.
//
// The host thread waits for calls from clients, which come soon only under
// load: its spin is short, so that one client calling in a loop (a wait of
// a whole round trip) lets it sleep. The completion thread spins only while
// the host thread runs a call, whose end is near (a run of calls with large
// outputs); it sleeps otherwise and is woken for the next completion
// handed to it.
constexpr std::chrono::microseconds host_spin_time{20};
constexpr std::chrono::microseconds completion_spin_time{50};

void write_to(const OutputSinkPtr& sink, std::string_view text) noexcept {
  if (!sink) return;
  try {
    sink->write(text);
  } catch (...) {
    // A failing sink loses the text, not the call.
  }
}

}  // namespace

namespace detail {

namespace {

// A host error together with the Boost.Exception part it was thrown with
// (error_info such as a reading failure's detail, the throw location).
struct RuntimeExceptionWithInfo : RuntimeException, boost::exception {
  RuntimeExceptionWithInfo(const RuntimeException& error, const boost::exception& info)
      : RuntimeException(error), boost::exception(info) {}
};

// Takes the bytes of `array`'s values (and of what it contains) from
// `budget`; false once they do not fit or it nests too deep to look.
bool fits(const hyArray* array, std::size_t& budget, int depth) noexcept {
  if (array == nullptr) return true;
  if (depth > 8) return false;
  const std::size_t count = array->get_number_of_contained_elements();
  const hyClassID class_id = hyGetClassID(array);
  const bool container = class_id == hyCELL_CLASS || class_id == hySTRUCT_CLASS;
  std::size_t each = container ? sizeof(void*) : std::max<std::size_t>(hyGetElementSize(array), 1);
  if (hyIsComplex(array)) each *= 2;
  if (hyIsSparse(array)) each += sizeof(hyIndex);
  if (count > budget / each) return false;
  budget -= count * each;
  if (class_id == hyCELL_CLASS) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!fits(hyGetCell(array, i), budget, depth + 1)) return false;
    }
  } else if (class_id == hySTRUCT_CLASS) {
    const std::size_t fields = hyGetNumberOfFields(array);
    const std::size_t elements = hyGetNumberOfElements(array);
    for (std::size_t e = 0; e < elements; ++e) {
      for (std::size_t f = 0; f < fields; ++f) {
        if (!fits(hyGetFieldByNumber(array, e, f), budget, depth + 1)) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool outputs_within(const OutputList& outputs, std::size_t limit) noexcept {
  std::size_t budget = limit;
  for (const matrix::array_ptr& output : outputs) {
    if (!fits(output.get(), budget, 0)) return false;
  }
  return true;
}

boost::exception_ptr capture_current_exception() noexcept {
  // A host error is copied whole, as its own type with its error_info
  // (boost::current_exception() would slice it to std::runtime_error and
  // lose its status and data). Anything else is taken as
  // boost::current_exception() takes it.
  try {
    throw;
  } catch (const RuntimeException& e) {
    try {
      if (const auto* info = dynamic_cast<const boost::exception*>(&e)) {
        return boost::copy_exception(RuntimeExceptionWithInfo(e, *info));
      }
      return boost::copy_exception(e);
    } catch (...) {
      return boost::current_exception();
    }
  } catch (...) {
    return boost::current_exception();
  }
}

}  // namespace detail

CmdDistributor& CmdDistributor::instance() {
  static CmdDistributor queue;
  return queue;
}

CmdDistributor::CmdDistributor() {
  // Made first, destroyed after the queue: a call still finishing during
  // process exit may take it.
  (void)foundation::msg_svc::threadutil::host_global_lock();
}

CmdDistributor::~CmdDistributor() {
  try {
    shutdown();
  } catch (...) {
    // Destroyed on one of its own threads (the process exits inside a host
    // function or a completion): those threads cannot be joined.
  }
  if (host_thread_.joinable()) host_thread_.detach();
  if (completion_thread_.joinable()) completion_thread_.detach();
}

bool CmdDistributor::on_own_thread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  return self == host_thread_id_ || self == completion_thread_id_;
}

void CmdDistributor::start() {
  if (on_own_thread()) {
    throw std::logic_error("The host command queue cannot be started from its own threads.");
  }
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (host_thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    host_done_ = false;
  }
  try {
    host_thread_ = std::thread([this] { host_loop(); });
    completion_thread_ = std::thread([this] { completion_loop(); });
  } catch (...) {
    // No call was accepted yet, so both lists are empty.
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    host_wakeup_.notify_all();
    if (host_thread_.joinable()) host_thread_.join();
    std::lock_guard lock(mutex_);
    host_thread_id_ = {};
    throw;
  }
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

void CmdDistributor::shutdown() {
  if (on_own_thread()) {
    throw std::logic_error("The host command queue cannot be shut down from its own threads.");
  }
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!host_thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    stopping_ = true;
    for (auto& call : queue_) {
      call->set_exception(cancellation(shutdown_message));
      completions_.push_back(std::move(call));
    }
    queue_.clear();
    if (running_ != nullptr) running_->cancel_flag().store(true);
  }
  host_signal_.fetch_add(1, std::memory_order_release);
  completion_signal_.fetch_add(1, std::memory_order_release);
  host_wakeup_.notify_all();
  completion_wakeup_.notify_all();
  host_thread_.join();
  completion_thread_.join();
  std::lock_guard lock(mutex_);
  host_thread_id_ = {};
  completion_thread_id_ = {};
}

bool CmdDistributor::is_running() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

std::size_t CmdDistributor::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<QueuedCallInfo> CmdDistributor::calls() const {
  std::vector<QueuedCallInfo> calls;
  const auto describe = [](const detail::QueuedCall& call, bool running) {
    return QueuedCallInfo{call.id(), std::string(call.function_name()), call.nargout(), running, call.queued_at(),
                          call.label()};
  };
  std::lock_guard lock(mutex_);
  calls.reserve(queue_.size() + 1);
  if (running_ != nullptr) calls.push_back(describe(*running_, true));
  for (const CallPtr& call : queue_) calls.push_back(describe(*call, false));
  return calls;
}

void CmdDistributor::check_when(int when) {
  using namespace vtutil::cmddistributor;
  if (when != dequeue_at_prompt && when != dequeue_when_paused && when != dequeue_when_available) {
    throw std::invalid_argument("when to dequeue must be 1, 2 or 4.");
  }
}

void CmdDistributor::enqueue_call(CallPtr call) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) throw std::logic_error("The host command queue is not running.");
    const auto& id = call->id();
    const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                    [&](const CallPtr& c) { return c->id() == id; });
    if (queued || (running_ != nullptr && running_->id() == id)) {
      throw std::invalid_argument("request is already queued.");
    }
    queue_.push_back(std::move(call));
    wake = host_sleeping_;
  }
  host_signal_.fetch_add(1, std::memory_order_release);
  if (wake) host_wakeup_.notify_one();
}

bool CmdDistributor::cancel(const InvocationIdentifier& id, bool interrupt_running) {
  return cancel_for(id, interrupt_running, cancelled_message);
}

bool CmdDistributor::cancel_for(const InvocationIdentifier& id, bool interrupt_running, const std::string& message) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const CallPtr& c) { return c->id() == id; });
    if (it == queue_.end()) {
      if (running_ == nullptr || !(running_->id() == id) || !interrupt_running) return false;
      running_->cancel_flag().store(true);
      return true;
    }
    (*it)->set_exception(cancellation(message));
    completions_.push_back(std::move(*it));
    queue_.erase(it);
    wake = completion_sleeping_;
  }
  completion_signal_.fetch_add(1, std::memory_order_release);
  if (wake) completion_wakeup_.notify_one();
  return true;
}

template <class Ready, class UnderWay>
void CmdDistributor::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                              const std::atomic<std::uint32_t>& signal, bool& sleeping,
                              platform::thread::Spinner& spinner, Ready ready, UnderWay under_way) {
  for (;;) {
    if (ready()) return;
    const std::uint32_t seen = signal.load(std::memory_order_acquire);
    const auto since = std::chrono::steady_clock::now();
    if (under_way()) {
      lock.unlock();
      spinner.spin([&] { return signal.load(std::memory_order_acquire) == seen; });
      lock.lock();
      if (ready()) return;
    }
    sleeping = true;
    wakeup.wait(lock, [&] { return ready() || signal.load(std::memory_order_acquire) != seen; });
    sleeping = false;
    // A whole wait shorter than the spin limit (one it did not spin through)
    // tells the spinner that spinning would have paid.
    spinner.slept(std::chrono::steady_clock::now() - since);
  }
}

void CmdDistributor::host_loop() noexcept {
  std::unique_lock lock(mutex_);
  host_thread_id_ = std::this_thread::get_id();
  platform::thread::Spinner host_spinner(host_spin_time);
  for (;;) {
    wait_for(lock, host_wakeup_, host_signal_, host_sleeping_, host_spinner,
             [this] { return stopping_ || !queue_.empty(); }, [] { return true; });
    if (queue_.empty()) break;  // stopping, nothing left
    CallPtr call = std::move(queue_.front());
    queue_.pop_front();
    running_ = call.get();
    lock.unlock();
    const bool complete_here = run_call(*call);
    lock.lock();
    running_ = nullptr;
    if (complete_here && completions_.empty() && !completing_) {
      lock.unlock();
      call->complete();
      call.reset();
      lock.lock();
      continue;
    }
    completions_.push_back(std::move(call));
    // Notified (and the spinning thread let go) after the lock is released,
    // so that the completion thread does not wake only to wait for it.
    const bool wake = completion_sleeping_;
    lock.unlock();
    completion_signal_.fetch_add(1, std::memory_order_release);
    if (wake) completion_wakeup_.notify_one();
    lock.lock();
  }
  host_done_ = true;
  completion_signal_.fetch_add(1, std::memory_order_release);
  completion_wakeup_.notify_one();
}

void CmdDistributor::completion_loop() noexcept {
  std::unique_lock lock(mutex_);
  completion_thread_id_ = std::this_thread::get_id();
  platform::thread::Spinner completion_spinner(completion_spin_time);
  for (;;) {
    wait_for(lock, completion_wakeup_, completion_signal_, completion_sleeping_, completion_spinner,
             [this] { return host_done_ || !completions_.empty(); },
             [this] { return running_ != nullptr || !queue_.empty(); });
    if (completions_.empty()) break;  // the host thread is done and so is every completion
    CallPtr call = std::move(completions_.front());
    completions_.pop_front();
    completing_ = true;
    lock.unlock();
    call->complete();
    call.reset();  // the request and completion go here, off the queue's lock
    lock.lock();
    completing_ = false;
  }
}

bool CmdDistributor::run_call(detail::QueuedCall& call) noexcept {
  // Outputs are measured only for a call whose completion may run here.
  const bool may_complete_here = call.site() == CompletionSite::host_thread_when_small;
  try {
    std::lock_guard global(foundation::msg_svc::threadutil::host_global_lock());
    // A call's few arguments need no storage of their own.
    boost::container::small_vector<matrix::array_ptr, 8> arguments;
    try {
      ArgumentList raw = call.get_arguments();
      arguments.reserve(raw.size());
      for (hyArray* argument : raw) arguments.push_back(matrix::from_veltra(argument));
    } catch (...) {
      call.set_exception(detail::capture_current_exception());
      return may_complete_here;
    }
    const CallForm form = call_form_.load();
    if (form == CallForm::serialized) {
      std::vector<const hyArray*> views(arguments.size());
      for (std::size_t i = 0; i < arguments.size(); ++i) views[i] = arguments[i].get();
      const detail::SerializedHyArrays serialized = detail::serializeHyArrays(views);
      arguments.clear();
      for (matrix::array_ptr& argument : detail::deserializeHyArrays(serialized)) arguments.push_back(std::move(argument));
    }
    boost::container::small_vector<const hyArray*, 8> inputs(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) inputs[i] = arguments[i].get();

    veltra::host::CallSettings settings;
    settings.cancel_flag = &call.cancel_flag();
    settings.output_sink = call.output_sink();
    veltra::host::HostCall::Outputs outputs;
    try {
      outputs = runtime_.call(call.function_name(), call.nargout(),
                              std::span<const hyArray* const>(inputs.data(), inputs.size()), settings);
    } catch (const RuntimeException& e) {
      write_to(call.error_sink(), e.message());
      throw;
    }
    arguments.clear();
    if (form == CallForm::serialized) {
      std::vector<const hyArray*> views(outputs.size());
      for (std::size_t i = 0; i < outputs.size(); ++i) views[i] = outputs[i].get();
      const detail::SerializedHyArrays serialized = detail::serializeHyArrays(views);
      outputs.clear();
      call.set_serialized_outputs(serialized);
      return may_complete_here && serialized.bytes.size() <= small_outputs_bytes;
    }
    const bool complete_here = may_complete_here && detail::outputs_within(outputs, small_outputs_bytes);
    call.set_outputs(std::move(outputs));
    return complete_here;
  } catch (...) {
    call.set_exception(detail::capture_current_exception());
  }
  return may_complete_here;
}

}  // namespace cmddistributor
