// A message format for the request tests, in place of the real JSON and
// protobuf serializers: the body is text, "<nargout> <input> <input> ...",
// where an input is a number (a double scalar) or 't:<word>' (a char row);
// a body "fail:<code>" raises the reading failure <code>. Results are
// written as "n=<count>;<output>;..." with each output described by
// describe(); host errors as "error:<message>|<identifier or <none>>|<frames>".
// Error switches choose how serialize_result fails.
#pragma once

#include "orv/plugins/api/FEvalSerializer.hpp"

#include <atomic>
#include <string>
#include <thread>

namespace orv::in_veltra::test {

// "<class id>:<rows>x<cols>" plus "=<value>" for a real double scalar and
// "='<text>'" for a char row.
std::string describe(const hyArray* array);

// The context the test serializer's reading produces.
class TestContext : public orv::plugins::api::FEvalSerializerContext {};

class TestSerializer : public orv::plugins::api::FEvalSerializer {
 public:
  enum class ResultMode {
    normal,
    unsupported,   // throws std::invalid_argument
    failing,       // throws std::runtime_error
    writer_fails,  // hands over a writer that throws
    short_writer,  // announces more bytes than its writer writes
  };

  explicit TestSerializer(std::string content_type = "test/plain") : content_type_(std::move(content_type)) {}

  void get_content_type(const orv::plugins::api::content_type_callback_type& callback) const override;
  void parse_params(std::ostream& diagnostics, orv::util::protobuf::io::InterruptibleInputStream& body,
                    const orv::plugins::api::params_callback_type& callback) const override;
  void parse_params_deferred(std::ostream& diagnostics, orv::util::protobuf::io::InterruptibleInputStream& body,
                             const orv::plugins::api::deferred_params_callback_type& callback) const override;
  void serialize_result(std::ostream& diagnostics, std::size_t nargout, hyArray* const* outputs,
                        const orv::plugins::api::response_callback_type& callback,
                        const orv::plugins::api::FEvalSerializerContext* context) const override;
  void serialize_error(std::ostream& diagnostics, const orv::plugins::api::VELTRAErrorInfo& error,
                       bool with_stack, const orv::plugins::api::response_callback_type& callback) const override;

  std::atomic<ResultMode> result_mode{ResultMode::normal};
  // Whether serialize_result saw a TestContext.
  mutable std::atomic<bool> saw_context{false};
  // Whether the caller of parse_params (of serialize_result) held the host
  // runtime's global lock, and the threads that last read a body and wrote
  // a result.
  mutable std::atomic<bool> parsed_under_global_lock{false};
  mutable std::atomic<bool> written_under_global_lock{false};
  mutable std::atomic<std::thread::id> parse_thread{};
  mutable std::atomic<std::thread::id> result_thread{};
  // What was left of the input budget when parse_params last began.
  mutable std::atomic<std::size_t> budget_available{0};

 private:
  const std::string content_type_;
};

}  // namespace orv::in_veltra::test
