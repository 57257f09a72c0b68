// The host runtime: the table of host functions (C++ callables registered
// under a name with the file and line that define them), host errors, the
// host's working directory and search path, and the built-in function
// "zorExecuteInVeltra" through which a server inside the host runs its
// calls.
//
// A host function is written with the typed views of the host array
// library and raises host errors with host_error:
//
//   runtime.register_function("add", __FILE__, __LINE__, [](HostCall& call) {
//     matrix::typed_array<const double> a(call.input(0)), b(call.input(1));
//     if (a.size() != b.size()) host_error("demo:add:size", "Sizes differ.");
//     matrix::array_ptr sum = matrix::from_veltra(hyCreateDoubleMatrix(a.rows(), a.cols(), hyREAL));
//     if (!sum) throw std::bad_alloc();
//     matrix::typed_array<double> s(sum.get());
//     for (std::size_t i = 0; i < s.size(); ++i) s[i] = a[i] + b[i];
//     HostCall::Outputs outputs;
//     outputs.push_back(std::move(sum));
//     return outputs;
//   });
//
// "zorExecuteInVeltra" takes a 1x1 struct with exactly the fields
// "functionName", "numberOfOutputs", "workingDirectory" and "veltraPath",
// in that order, then the inputs of the call. For the call it changes the
// process's working directory to "workingDirectory" and makes "veltraPath"
// the search path (a 0x0 double leaves either as it is); both come back
// when the call ends, however it ends. The search path is information for
// host functions; functions are found by name alone.
//
// Host errors travel as cmddistributor::RuntimeException (status
// in_execution_running). Each registered function that an error passes
// through adds its frame (file, name, definition line) to the error's
// stack, innermost first; built-in functions add none. A C++ exception of a
// host function's own becomes a host error with that function's frame.
//
// Threads: functions are registered, replaced and removed from any thread.
// Host functions run only while the caller holds the host runtime's global
// lock (foundation::msg_svc::threadutil::host_global_lock()), normally on
// the host command queue's host thread; call() takes that lock itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmddistributor/FEvalCmdRequest.hpp"
#include "cmddistributor/RuntimeException.hpp"
#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"

namespace veltra::host {

class HostRuntime;

// Raises a host error with `identifier` (none when empty) and `message`.
// Throws: cmddistributor::RuntimeException (status in_execution_running,
// no stack), always.
[[noreturn]] void host_error(const std::string& identifier, const std::string& message);
// Raises a host error without identifier.
[[noreturn]] void host_error(const std::string& message);

// What a top-level call carries besides its function, outputs and inputs.
struct CallSettings {
  // Polled through HostCall::cancelled(); null: the call cannot be
  // cancelled. Must outlive the call.
  const std::atomic<bool>* cancel_flag = nullptr;
  // Receives HostCall::print text; null: the text is dropped.
  cmddistributor::OutputSinkPtr output_sink;
};

// One running host function, as the function sees it. Made by the runtime
// for each call and valid only while the function runs, on the thread that
// runs it.
class HostCall {
 public:
  // Outputs of a host function, in order. A null entry is an output the
  // function leaves unset.
  using Outputs = cmddistributor::OutputList;

  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  // Number of outputs the caller asked for. The function returns at least
  // that many (more are dropped; fewer raise "Too many output arguments.").
  std::size_t nargout() const noexcept { return nargout_; }
  std::size_t nargin() const noexcept { return inputs_.size(); }
  // The inputs, owned by the caller; never null entries unless the caller
  // passed nulls.
  std::span<const hyArray* const> inputs() const noexcept { return inputs_; }
  // Input `index`. Throws: a host error "Not enough input arguments."
  // (identifier "VELTRA:minrhs") when index >= nargin().
  const hyArray* input(std::size_t index) const;

  // True once the call has been asked to stop (for example because the
  // server that queued it is stopping). A function that sees it should
  // return or raise a host error soon.
  bool cancelled() const noexcept;

  // Runs the registered function `name` with `nargout` outputs and
  // `inputs` (owned by the caller) and returns its outputs (exactly
  // `nargout` entries). Throws: the callee's host error, to which this
  // function's frame is added as it passes.
  Outputs invoke(std::string_view name, std::size_t nargout,
                 std::span<const hyArray* const> inputs) const;
  Outputs invoke(std::string_view name, std::size_t nargout,
                 std::initializer_list<const hyArray*> inputs) const;

  // The host's current working directory. Throws: a host error when the
  // system cannot tell it.
  std::string current_directory() const;
  // The host's search path, in order.
  const std::vector<std::string>& search_path() const noexcept;

  // Writes `text` to the call's output sink; dropped when it has none.
  void print(std::string_view text) const;

  HostRuntime& runtime() const noexcept { return runtime_; }

 private:
  friend class HostRuntime;
  HostCall(HostRuntime& runtime, const CallSettings& settings, std::size_t nargout,
           std::span<const hyArray* const> inputs, std::size_t depth) noexcept
      : runtime_(runtime), settings_(settings), nargout_(nargout), inputs_(inputs), depth_(depth) {}

  HostRuntime& runtime_;
  const CallSettings& settings_;
  std::size_t nargout_;
  std::span<const hyArray* const> inputs_;
  std::size_t depth_;  // nesting of this call; 1 for a top-level call
};

// A host function.
using HostFunction = std::function<HostCall::Outputs(HostCall&)>;

// The host runtime. One lives in each host command queue
// (cmddistributor::CmdDistributor::runtime()); tests may make their own.
class HostRuntime {
 public:
  // Name of the built-in function that runs a server's call.
  static constexpr const char* execute_function_name = "zorExecuteInVeltra";
  // Deepest nesting of calls before the runtime refuses with a host error.
  static constexpr std::size_t max_recursion_depth = 256;

  // A runtime with the built-in functions, an empty search path and the
  // process's working directory.
  HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Registers `function` under `name`, defined in `file` at `line` (its
  // frame in host errors). A function already registered under `name` is
  // replaced; a call already running it finishes with the old one.
  // Throws: std::invalid_argument for an empty name or an empty function,
  // or a name of a built-in function.
  void register_function(const std::string& name, std::string file, std::size_t line,
                         HostFunction function);
  // Removes the function `name`; returns false when none was registered
  // (built-in functions cannot be removed).
  bool remove_function(const std::string& name);
  bool has_function(const std::string& name) const;

  // Runs the function `name` as a top-level call, on the calling thread,
  // holding the host runtime's global lock meanwhile, and returns its
  // `nargout` outputs. Host errors, also an unknown name ("Undefined
  // function 'name'.", identifier "VELTRA:UndefinedFunction"), leave as
  // cmddistributor::RuntimeException.
  HostCall::Outputs call(std::string_view name, std::size_t nargout,
                         std::span<const hyArray* const> inputs, const CallSettings& settings = {});

  // The search path. Any thread; reads and writes take the global lock.
  std::vector<std::string> search_path() const;
  void set_search_path(std::vector<std::string> path);

 private:
  friend class HostCall;
  struct Entry {
    std::string name;
    std::string file;
    std::size_t line = 0;
    bool builtin = false;
    HostFunction function;
  };

  std::shared_ptr<const Entry> find(std::string_view name) const;
  // Runs `name` nested `depth` deep. Requires: the global lock is held.
  HostCall::Outputs run(std::string_view name, std::size_t nargout,
                        std::span<const hyArray* const> inputs, const CallSettings& settings,
                        std::size_t depth);
  HostCall::Outputs execute_in_veltra(HostCall& call);

  mutable std::mutex functions_mutex_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>>
      functions_;  // guarded by functions_mutex_
  std::vector<std::string> search_path_;  // guarded by the host global lock
};

}  // namespace veltra::host
