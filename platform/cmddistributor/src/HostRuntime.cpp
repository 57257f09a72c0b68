/*
 * Keeps a table of named host functions and runs them by name under the global host lock. An
 * outside caller takes that lock in `call`, which starts `run` at depth 1; a host function that
 * calls another through `HostCall::invoke` comes back to `run` one level deeper with the same
 * settings. `run` looks the function up, calls it and turns whatever escapes it into a
 * RuntimeException, to which functions that are not built in add their stack frame. The table has
 * a mutex of its own, held for a lookup or a change but not while a function runs.
 */
#include "veltra/host/HostRuntime.hpp"

#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/msg_svc/threadutil/CountedMutex.hpp"
#include "matrix/detail/reject.hpp"

namespace veltra::host {

namespace {

using cmddistributor::RuntimeException;
using cmddistributor::StackFrame;
using foundation::msg_svc::threadutil::host_global_lock;

// `error` with `frame` added as its outermost frame.
RuntimeException with_frame(const RuntimeException& error, StackFrame frame) {
  std::vector<StackFrame> stack = error.stack();
  // Frames go from the inside out: when `a` invokes `b` and `b` fails, the `run` of `b` appends
  // its frame first and the `run` of `a` next, giving [b, a].
  stack.push_back(std::move(frame));
  // Only what is passed here reaches the caller, so anything added to RuntimeException later has
  // to be handed on here too.
  return RuntimeException(error.getExecutionStatus(), error.message(), error.identifier(),
                          std::move(stack), error.getAdditionalData());
}

// "input 2: " when `e` is a typed view's refusal of the call's second
// input, so that a wrong-class input is named; "" otherwise.
std::string which_input(const std::exception& e, std::span<const hyArray* const> inputs) {
  const auto* refused = dynamic_cast<const matrix::array_refused*>(&e);
  if (refused == nullptr || refused->array() == nullptr) return {};
  // Compares addresses, not contents: an array the function made itself matches nothing, and one
  // passed twice is named by its first position.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == refused->array()) return "input " + std::to_string(i + 1) + ": ";
  }
  return {};
}

}  // namespace

void host_error(const std::string& identifier, const std::string& message) {
  boost::optional<std::string> id;
  // An empty identifier becomes none at all, so that a reader need test only for its presence.
  if (!identifier.empty()) id = identifier;
  throw RuntimeException(vtutil::cmddistributor::in_execution_running, message, std::move(id));
}

void host_error(const std::string& message) { host_error(std::string(), message); }

// ------------------------------------------------------------------ HostCall

const hyArray* HostCall::input(std::size_t index) const {
  if (index >= inputs_.size()) host_error("VELTRA:minrhs", "Not enough input arguments.");
  return inputs_[index];
}

// Cancelling is cooperative: a function has to ask here between steps of its work. Without a flag
// in the settings the answer is false.
bool HostCall::cancelled() const noexcept {
  return settings_.cancel_flag != nullptr && settings_.cancel_flag->load();
}

HostCall::Outputs HostCall::invoke(std::string_view name, std::size_t nargout,
                                   std::span<const hyArray* const> inputs) const {
  // Goes to `run`, not `call`: the outer call holds the lock already, and `call` would restart the
  // depth at 1, so that endless recursion would never meet the limit.
  return runtime_.run(name, nargout, inputs, settings_, depth_ + 1);
}

HostCall::Outputs HostCall::invoke(std::string_view name, std::size_t nargout,
                                   std::initializer_list<const hyArray*> inputs) const {
  return invoke(name, nargout, std::span<const hyArray* const>(inputs.begin(), inputs.size()));
}

std::string HostCall::current_directory() const {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) host_error("VELTRA:cd:Unknown", "Cannot read the current folder: " + ec.message() + ".");
  return cwd.string();
}

// Takes no lock, as the running call already holds the global one that `set_search_path` needs.
// The reference follows later changes; copy the list if the function may change the path while
// reading it.
const std::vector<std::string>& HostCall::search_path() const noexcept {
  return runtime_.search_path_;
}

void HostCall::print(std::string_view text) const {
  if (settings_.output_sink) settings_.output_sink->write(text);
}

// --------------------------------------------------------------- HostRuntime

HostRuntime::HostRuntime() {
  auto entry = std::make_shared<Entry>();
  entry->name = execute_function_name;
  entry->builtin = true;
  // The function keeps `this`, so the runtime must stay at its address for as long as the entry
  // can be called.
  entry->function = [this](HostCall& call) { return execute_in_veltra(call); };
  functions_.emplace(entry->name, std::move(entry));
}

void HostRuntime::register_function(const std::string& name, std::string file, std::size_t line,
                                    HostFunction function) {
  if (name.empty()) throw std::invalid_argument("A host function needs a name.");
  if (!function) throw std::invalid_argument("The host function '" + name + "' is empty.");
  // Built before the mutex is taken, so that the lock covers nothing but the change to the table.
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->file = std::move(file);
  entry->line = line;
  entry->function = std::move(function);
  std::lock_guard lock(functions_mutex_);
  auto it = functions_.find(name);
  if (it == functions_.end()) {
    functions_.emplace(name, std::move(entry));
    return;
  }
  if (it->second->builtin) {
    throw std::invalid_argument("'" + name + "' is a built-in function and cannot be replaced.");
  }
  // A call that is running the old function is not disturbed: `run` holds its entry through a
  // shared pointer, which also covers `remove_function`.
  it->second = std::move(entry);
}

bool HostRuntime::remove_function(const std::string& name) {
  std::lock_guard lock(functions_mutex_);
  auto it = functions_.find(name);
  if (it == functions_.end() || it->second->builtin) return false;
  functions_.erase(it);
  return true;
}

bool HostRuntime::has_function(const std::string& name) const { return find(name) != nullptr; }

std::shared_ptr<const HostRuntime::Entry> HostRuntime::find(std::string_view name) const {
  std::lock_guard lock(functions_mutex_);
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second;
}

std::vector<std::string> HostRuntime::search_path() const {
  // The same lock that calls hold, so this waits until a call running on another thread has ended.
  std::lock_guard global(host_global_lock());
  return search_path_;
}

void HostRuntime::set_search_path(std::vector<std::string> path) {
  std::lock_guard global(host_global_lock());
  search_path_ = std::move(path);
}

HostCall::Outputs HostRuntime::call(std::string_view name, std::size_t nargout,
                                    std::span<const hyArray* const> inputs,
                                    const CallSettings& settings) {
  std::lock_guard global(host_global_lock());
  return run(name, nargout, inputs, settings, 1);
}

HostCall::Outputs HostRuntime::run(std::string_view name, std::size_t nargout,
                                   std::span<const hyArray* const> inputs,
                                   const CallSettings& settings, std::size_t depth) {
  const std::shared_ptr<const Entry> entry = find(name);
  // Thrown without `raise`, as there is no entry to make a frame from; an invoking function still
  // adds its own.
  if (!entry) host_error("VELTRA:UndefinedFunction", "Undefined function '" + std::string(name) + "'.");
  // The limit itself is allowed: depth `max_recursion_depth` runs, one more is refused.
  if (depth > max_recursion_depth) {
    host_error("VELTRA:recursionLimit", "Maximum recursion limit of " +
                                            std::to_string(max_recursion_depth) + " reached.");
  }
  const auto frame = [&] { return StackFrame{entry->file, entry->name, entry->line}; };
  // A host error raised here or in a callee, with this function's frame
  // when it is not built in.
  const auto raise = [&](const RuntimeException& error) {
    if (entry->builtin) throw error;
    throw with_frame(error, frame());
  };
  HostCall call(*this, settings, nargout, inputs, depth);
  HostCall::Outputs outputs;
  try {
    outputs = entry->function(call);
  } catch (const RuntimeException& e) {
    raise(e);
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, the base of bad_alloc, which
    // would otherwise take it.
    raise(RuntimeException(vtutil::cmddistributor::in_execution_running, "Out of memory.",
                           std::string("VELTRA:nomem")));
  } catch (const std::exception& e) {
    raise(RuntimeException(vtutil::cmddistributor::in_execution_running,
                           "The host function '" + entry->name +
                               "' failed with a C++ exception: " + which_input(e, inputs) + e.what(),
                           std::string("VELTRA:CppException")));
  } catch (...) {
    raise(RuntimeException(vtutil::cmddistributor::in_execution_running,
                           "The host function '" + entry->name +
                               "' failed with a C++ exception of unknown type.",
                           std::string("VELTRA:CppException")));
  }
  // Too few outputs are an error, too many are not: with `nargout` 2, one output is refused and
  // three are cut to two below.
  if (outputs.size() < nargout) {
    raise(RuntimeException(vtutil::cmddistributor::in_execution_running,
                           "Too many output arguments.", std::string("VELTRA:TooManyOutputs")));
  }
  outputs.resize(nargout);  // outputs beyond those asked for are dropped
  return outputs;
}

}  // namespace veltra::host
