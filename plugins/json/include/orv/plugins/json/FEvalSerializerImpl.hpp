// The serializer of "application/json" bodies.
//
// A request body is one JSON object: "nargout" (the number of outputs),
// "rhs" (the inputs, an array; any other value is the only input) and an
// optional "outputFormat" with "mode" ("large" or "small") and
// "nanInfFormat" ("string" or "object"). Results are {"lhs": [...]}; host
// errors {"error": {"id", "message", "stack", "type": "veltraerror"}}.
//
// Stateless and shared by all requests; any thread may call it. Reading
// failures are cmddistributor::RuntimeException carrying
// PluginsAdditionalData codes 0 to 5.
#pragma once

#include "orv/plugins/api/FEvalSerializer.hpp"
#include "orv/plugins/json/FEvalSerializerContextImpl.hpp"

#include "json/Value.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstddef>
#include <iosfwd>
#include <vector>

namespace orv::plugins::json {

// What a request body holds once read.
struct JsonParams {
  std::size_t nargout = 0;
  std::vector<::json::Value> inputs;
  boost::shared_ptr<FEvalSerializerContextImpl> context;
};

// Reads the whole body and takes the output count, the inputs and the
// output settings out of it. Unrecognised "mode" and "nanInfFormat" texts
// are reported on `diagnostics` and ignored.
// Throws: cmddistributor::RuntimeException with code 1 (the parse failure
// report), 0, 2 or 3; nothing of the result survives a failure.
JsonParams read_json_params(std::ostream& diagnostics,
                            orv::util::protobuf::io::InterruptibleInputStream& body);

class FEvalSerializerImpl final : public orv::plugins::api::FEvalSerializer {
 public:
  void get_content_type(const orv::plugins::api::content_type_callback_type& callback) const override;

  void parse_params(std::ostream& diagnostics,
                    orv::util::protobuf::io::InterruptibleInputStream& body,
                    const orv::plugins::api::params_callback_type& callback) const override;

  void parse_params_deferred(std::ostream& diagnostics,
                             orv::util::protobuf::io::InterruptibleInputStream& body,
                             const orv::plugins::api::deferred_params_callback_type& callback) const override;

  void serialize_result(std::ostream& diagnostics, std::size_t nargout, hyArray* const* outputs,
                        const orv::plugins::api::response_callback_type& callback,
                        const orv::plugins::api::FEvalSerializerContext* context) const override;

  void serialize_error(std::ostream& diagnostics, const orv::plugins::api::VELTRAErrorInfo& error,
                       bool with_stack,
                       const orv::plugins::api::response_callback_type& callback) const override;
};

}  // namespace orv::plugins::json
