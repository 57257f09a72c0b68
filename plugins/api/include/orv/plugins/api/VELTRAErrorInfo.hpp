// A host error as the serializers write it: message, optional identifier,
// optional report and the stack frames in the order the host reports them.
// A plain value; copy and read it from any thread.
#pragma once

#include <boost/optional/optional.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orv::plugins::api {

class VELTRAErrorInfo {
 public:
  class StackFrame {
   public:
    StackFrame(std::string file, std::string name, std::size_t line)
        : file_(std::move(file)), name_(std::move(name)), line_(line) {}
    const std::string& file() const noexcept { return file_; }
    // The function's name.
    const std::string& name() const noexcept { return name_; }
    std::size_t line() const noexcept { return line_; }

   private:
    std::string file_;
    std::string name_;
    std::size_t line_;
  };

  explicit VELTRAErrorInfo(std::string message, boost::optional<std::string> id = boost::none,
                           boost::optional<std::string> report = boost::none,
                           std::vector<StackFrame> stack = {})
      : message_(std::move(message)),
        id_(std::move(id)),
        report_(std::move(report)),
        stack_(std::move(stack)) {}

  const std::string& message() const noexcept { return message_; }
  // The identifier; an empty string is an identifier too.
  const boost::optional<std::string>& id() const noexcept { return id_; }
  const boost::optional<std::string>& report() const noexcept { return report_; }
  const std::vector<StackFrame>& stack() const noexcept { return stack_; }

 private:
  std::string message_;
  boost::optional<std::string> id_;
  boost::optional<std::string> report_;
  std::vector<StackFrame> stack_;
};

}  // namespace orv::plugins::api
