// The host command queue's exception: how a queued call reports that it did
// not produce outputs. It carries either a host error (message, optional
// identifier, stack of frames, innermost first) or a failure raised while
// the call's arguments were built, which then carries additional data
// describing it (see orv/plugins/util/PluginsAdditionalData.hpp).
//
// Values are immutable once built and may be copied and read from any
// thread; the additional data is shared between copies.
#pragma once

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace vtutil::cmddistributor {

// Where in a call's life the failure happened.
enum inExecutionStatus : int {
  in_execution_running = 1,    // while the host function ran (a host error)
  in_execution_arguments = 2,  // while the call's arguments were built
  in_execution_cancelled = 3,  // the call was cancelled before it ran
};

}  // namespace vtutil::cmddistributor

namespace cmddistributor {

// Base of the data a component may attach to a RuntimeException.
class AdditionalData {
 public:
  virtual ~AdditionalData() = default;
};

// One frame of a host error's stack.
struct StackFrame {
  std::string file;
  std::string name;  // the function's name
  std::size_t line = 0;

  friend bool operator==(const StackFrame&, const StackFrame&) = default;
};

class RuntimeException : public std::runtime_error {
 public:
  RuntimeException(vtutil::cmddistributor::inExecutionStatus status, const std::string& message,
                   boost::optional<std::string> identifier = boost::none,
                   std::vector<StackFrame> stack = {},
                   boost::shared_ptr<const AdditionalData> additional_data = {});

  vtutil::cmddistributor::inExecutionStatus getExecutionStatus() const noexcept { return status_; }
  // The message, as what() gives it.
  std::string message() const { return what(); }
  const boost::optional<std::string>& identifier() const noexcept { return identifier_; }
  // Innermost frame first.
  const std::vector<StackFrame>& stack() const noexcept { return stack_; }
  // Null when the raiser attached none.
  const boost::shared_ptr<const AdditionalData>& getAdditionalData() const noexcept {
    return additional_data_;
  }

 private:
  vtutil::cmddistributor::inExecutionStatus status_;
  boost::optional<std::string> identifier_;
  std::vector<StackFrame> stack_;
  boost::shared_ptr<const AdditionalData> additional_data_;
};

}  // namespace cmddistributor
