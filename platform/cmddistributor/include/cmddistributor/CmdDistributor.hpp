// The host command queue: the process's queue of host function calls
// ("FEvals") and the one host thread that runs them, one at a time, in the
// order they were queued, as a single-threaded interactive host does.
//
// For each call the host thread takes the host runtime's global lock, asks
// the call's input data for its arguments (FEvalInputAdapter), runs the
// named host function through the queue's HostRuntime, hands the outputs
// to FEvalOutputAdapter and makes the call's future ready; then it releases
// the lock. The call's completion then runs on the queue's completion
// thread (completions in order), so the host can start the next call while
// the previous answer is written; a call queued with
// CompletionSite::host_thread_when_small whose outputs are small has its
// completion run on the host thread instead, right after the call, when no
// earlier completion is waiting or running (see CompletionSite). Every
// queued call gets exactly one
// completion with a ready future: its result, a host error
// (cmddistributor::RuntimeException), an exception raised while its
// arguments were built, or a cancellation. A RuntimeException reaches the
// future whole (its status and additional data); another exception as
// boost::current_exception() captures it: one thrown through
// boost::throw_exception or of a type outside std as it was thrown, a
// standard one as its standard class (std::runtime_error, std::bad_alloc,
// ...) with its message. The queue catches and drops whatever a completion
// throws.
//
// Ownership: the queue holds each request and its completion until the
// completion has run. Threads: every operation may be called from any
// thread, also from host functions and completions, except that start()
// and shutdown() are refused on the queue's own threads.
#pragma once

#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "cmddistributor/FEvalCmdRequest.hpp"
#include "cmddistributor/RuntimeException.hpp"
#include "cmddistributor/detail/serializeHyArrays.hpp"
#include "matrix/from_veltra.hpp"
#include "veltra/host/HostRuntime.hpp"

namespace platform::thread {
class Spinner;
}

namespace vtutil::cmddistributor {

// When the host may take a queued call. This host has no prompt and never
// pauses inside a call, so every value runs the call at the next point
// between calls, in queue order.
enum WhenToDequeue : int {
  dequeue_at_prompt = 1,       // when the host waits for input
  dequeue_when_paused = 2,     // also while a call pauses
  dequeue_when_available = 4,  // as soon as the host is free
};

}  // namespace vtutil::cmddistributor

namespace cmddistributor {

// What the host thread hands a call: the argument arrays themselves, or a
// serialized copy of them (and of the outputs), read back before the
// function runs, as a host running calls in another process does.
enum class CallForm {
  host_arrays,
  serialized,
};

// Where a call's completion may run.
enum class CompletionSite {
  // Always on the completion thread.
  completion_thread,
  // On the host thread, right after the call, when the call's outputs hold
  // at most small_outputs_bytes of values (an exception counts as small)
  // and no earlier completion waits or runs; on the completion thread
  // otherwise. Saves the hand-off to the completion thread (a sleep and a
  // wake-up of each thread) where writing the answer costs less than that;
  // the host takes its next call once the completion has returned. For
  // completions that are short and never wait for the host thread.
  host_thread_when_small,
};

// The limit of CompletionSite::host_thread_when_small: outputs this small
// are written in about the time a hand-off between threads takes.
inline constexpr std::size_t small_outputs_bytes = 16 * 1024;

namespace detail {

// True when `outputs` (and the cells and structs in them) hold at most
// `limit` bytes of values; false, without looking further, once they hold
// more or nest deeper than a few levels.
bool outputs_within(const OutputList& outputs, std::size_t limit) noexcept;

// A boost::exception_ptr holding the exception in flight: a RuntimeException
// copied whole, any other as boost::current_exception() captures it.
// Requires: called inside a catch block.
boost::exception_ptr capture_current_exception() noexcept;

// A queued call, whatever its input data and result types. The host thread
// calls get_arguments, then one of set_outputs, set_serialized_outputs or
// set_exception; the completion thread calls complete.
class QueuedCall {
 public:
  // `function_name` lives as long as the call (in its request).
  QueuedCall(std::string_view function_name, std::size_t nargout, InvocationIdentifier id,
             OutputSinkPtr output_sink, OutputSinkPtr error_sink, CompletionSite site)
      : function_name_(function_name),
        nargout_(nargout),
        id_(id),
        site_(site),
        queued_at_(std::chrono::steady_clock::now()),
        output_sink_(std::move(output_sink)),
        error_sink_(std::move(error_sink)) {}
  virtual ~QueuedCall() = default;

  std::string_view function_name() const noexcept { return function_name_; }
  std::size_t nargout() const noexcept { return nargout_; }
  const InvocationIdentifier& id() const noexcept { return id_; }
  CompletionSite site() const noexcept { return site_; }
  std::chrono::steady_clock::time_point queued_at() const noexcept { return queued_at_; }
  const OutputSinkPtr& output_sink() const noexcept { return output_sink_; }
  const OutputSinkPtr& error_sink() const noexcept { return error_sink_; }
  // Set when the running call is asked to stop; read by host functions.
  std::atomic<bool>& cancel_flag() noexcept { return cancel_flag_; }

  virtual ArgumentList get_arguments() = 0;
  // What the call's input data says of it (FEvalCallLabel).
  virtual CallLabel label() const noexcept = 0;
  virtual void set_outputs(OutputList&& outputs) = 0;
  virtual void set_serialized_outputs(const SerializedHyArrays& outputs) = 0;
  // Makes the future hold `error` unless it is ready already.
  virtual void set_exception(boost::exception_ptr error) noexcept = 0;
  // Calls the completion with the ready future; catches what it throws.
  virtual void complete() noexcept = 0;

 private:
  std::string_view function_name_;
  std::size_t nargout_;
  InvocationIdentifier id_;
  CompletionSite site_;
  std::chrono::steady_clock::time_point queued_at_;
  OutputSinkPtr output_sink_;
  OutputSinkPtr error_sink_;
  std::atomic<bool> cancel_flag_{false};
};

template <class InputData, class Result>
class TypedQueuedCall final : public QueuedCall {
 public:
  using Request = FEvalCmdRequest<InputData, Result>;
  using Completion = boost::function<void(CallFuture<Result>&)>;

  TypedQueuedCall(boost::shared_ptr<Request> request, Completion completion, CompletionSite site)
      : QueuedCall(request->getFunctionName(), request->getNumberOfOutputs(),
                   request->getIIP()->getIdentifier(), request->getOutputSink(),
                   request->getErrorSink(), site),
        request_(std::move(request)),
        completion_(std::move(completion)) {}

  ArgumentList get_arguments() override {
    return FEvalInputAdapter<InputData>::get_arguments(request_->getInputData());
  }
  CallLabel label() const noexcept override {
    try {
      return FEvalCallLabel<InputData>::label(std::as_const(*request_).getInputData());
    } catch (...) {
      return {};  // memory ran out: the call goes unlabelled
    }
  }
  void set_outputs(OutputList&& outputs) override {
    future_.set_value(FEvalOutputAdapter<Result>::from_outputs(std::move(outputs)));
  }
  void set_serialized_outputs(const SerializedHyArrays& outputs) override {
    future_.set_value(FEvalOutputAdapter<Result>::from_outputs(outputs));
  }
  void set_exception(boost::exception_ptr error) noexcept override { future_.set_exception(std::move(error)); }
  void complete() noexcept override {
    try {
      completion_(future_);
    } catch (...) {
      // A completion's own failure has nowhere to go; the queue goes on.
    }
  }

 private:
  boost::shared_ptr<Request> request_;
  Completion completion_;
  CallFuture<Result> future_;
};

}  // namespace detail

// One call the queue holds, as CmdDistributor::calls() lists it.
struct QueuedCallInfo {
  InvocationIdentifier id;
  std::string function_name;
  std::size_t nargout = 0;
  // True for the call the host thread runs; false for a waiting one.
  bool running = false;
  std::chrono::steady_clock::time_point queued_at;
  CallLabel label;
};

// The host command queue.
class CmdDistributor {
 public:
  // The process's queue, made on first use; its threads are not started.
  // At process exit it shuts down as shutdown() does.
  static CmdDistributor& instance();

  // A queue of its own (tests); the threads are not started.
  CmdDistributor();
  // Shuts the queue down if it runs.
  virtual ~CmdDistributor();
  CmdDistributor(const CmdDistributor&) = delete;
  CmdDistributor& operator=(const CmdDistributor&) = delete;

  // Starts the host thread and the completion thread; no effect when they
  // run. A queue that was shut down may be started again.
  // Throws: std::logic_error on one of the queue's own threads;
  // std::system_error when a thread cannot be made.
  void start();

  // Stops the queue: refuses new calls, completes every queued call with a
  // host error "Call cancelled: the host command queue is shutting down."
  // (status in_execution_cancelled), asks the running call to stop, waits
  // for it and for every completion, and joins both threads. No effect when
  // the queue is not running.
  // Throws: std::logic_error on one of the queue's own threads.
  void shutdown();

  bool is_running() const;

  // Number of calls waiting for the host thread (not counting the one that
  // runs). Any thread; the answer may be stale at once.
  std::size_t queued() const;

  // The call that runs, if any, then the waiting calls in queue order. Any
  // thread; the answer may be stale at once.
  // Throws: std::bad_alloc.
  std::vector<QueuedCallInfo> calls() const;

  // The form in which the host thread hands calls their arguments, for
  // calls that start from now on. Default: CallForm::host_arrays.
  void set_call_form(CallForm form) noexcept { call_form_.store(form); }
  CallForm call_form() const noexcept { return call_form_.load(); }

  // The host runtime whose functions the queue runs.
  veltra::host::HostRuntime& runtime() noexcept { return runtime_; }

  // Queues `request`; `completion` is called exactly once, on the
  // completion thread (or as `site` allows, on the host thread), with the
  // ready future once the call has ended (or was cancelled, or the queue
  // shut down first).
  // Throws: std::invalid_argument "request cannot be null.", "request must
  // contain an IIP.", "completion cannot be empty.", for a `when` outside
  // WhenToDequeue, or for a request whose invocation identifier is already
  // queued or running; std::logic_error "The host command queue is not
  // running." when it is not started. Nothing is queued then.
  template <class InputData, class Result>
  void enqueueWithFuture(
      const boost::shared_ptr<FEvalCmdRequest<InputData, Result>>& request,
      const std::type_identity_t<boost::function<void(CallFuture<Result>&)>>& completion,
      vtutil::cmddistributor::WhenToDequeue when, CompletionSite site = CompletionSite::completion_thread) {
    if (!request) throw std::invalid_argument("request cannot be null.");
    if (!request->getIIP()) throw std::invalid_argument("request must contain an IIP.");
    if (completion.empty()) throw std::invalid_argument("completion cannot be empty.");
    check_when(when);
    enqueue_call(std::make_unique<detail::TypedQueuedCall<InputData, Result>>(request, completion, site));
  }

  // Cancels the call named by `id`. A call still queued is removed and
  // completed at once with a host error "Call cancelled: the server is
  // stopping." (status in_execution_cancelled); a running call is, when
  // `interrupt_running`, asked to stop (HostCall::cancelled()) and
  // completes when its function returns. Returns false, doing nothing, for
  // an unknown or finished call, or a running one without
  // `interrupt_running`.
  virtual bool cancel(const InvocationIdentifier& id, bool interrupt_running);
  // The same, for another reason than a stop: a call still queued
  // completes with a host error of `message` instead.
  bool cancel_for(const InvocationIdentifier& id, bool interrupt_running, const std::string& message);

 private:
  using CallPtr = std::unique_ptr<detail::QueuedCall>;

  static void check_when(int when);
  void enqueue_call(CallPtr call);
  void host_loop() noexcept;
  void completion_loop() noexcept;
  // Runs `call`; returns true when its completion may run on the host
  // thread: its site allows that and its outputs are small (or it failed).
  bool run_call(detail::QueuedCall& call) noexcept;
  bool on_own_thread() const;
  // Waits on `wakeup` until `ready()`; before sleeping, while `under_way()`
  // (the awaited work is being done), spins briefly through `spinner`
  // (without the lock, where a CPU is free and recent waits were short)
  // while `signal` keeps its value, so that work handed over right away
  // costs neither thread a sleep and a wake-up. A change of `signal` while
  // it sleeps wakes it to look again. `sleeping` tells the other threads
  // whether they must notify. Requires: `lock` holds mutex_.
  template <class Ready, class UnderWay>
  void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                const std::atomic<std::uint32_t>& signal, bool& sleeping,
                platform::thread::Spinner& spinner, Ready ready, UnderWay under_way);

  veltra::host::HostRuntime runtime_;
  std::atomic<CallForm> call_form_{CallForm::host_arrays};

  std::mutex lifecycle_mutex_;  // serialises start and shutdown
  std::thread host_thread_;        // guarded by lifecycle_mutex_
  std::thread completion_thread_;  // guarded by lifecycle_mutex_

  mutable std::mutex mutex_;
  std::condition_variable host_wakeup_;        // queue_ changed or stopping_
  std::condition_variable completion_wakeup_;  // completions_ changed or host_done_
  // Changed after each change that host_wakeup_ (completion_wakeup_)
  // announces, for a thread that spins before it sleeps.
  std::atomic<std::uint32_t> host_signal_{0};
  std::atomic<std::uint32_t> completion_signal_{0};
  bool host_sleeping_ = false;                 // guarded by mutex_; in host_wakeup_.wait
  bool completion_sleeping_ = false;           // guarded by mutex_; in completion_wakeup_.wait
  bool accepting_ = false;                     // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  bool host_done_ = false;                     // guarded by mutex_
  std::deque<CallPtr> queue_;                  // guarded by mutex_
  detail::QueuedCall* running_ = nullptr;      // guarded by mutex_; owned by the host thread
  std::deque<CallPtr> completions_;            // guarded by mutex_
  bool completing_ = false;                    // guarded by mutex_; the completion thread runs one
  std::thread::id host_thread_id_;             // guarded by mutex_
  std::thread::id completion_thread_id_;       // guarded by mutex_
};

}  // namespace cmddistributor
