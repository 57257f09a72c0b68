#pragma once

// The serializer of protobuf bodies ("application/x-google-protobuf"): reads
// a request body (one VELTRA_Params) into the output count and host arrays,
// and writes outputs or a host error as a response body (one VELTRA_Result).
//
// The serializer has no state; each call owns its messages, each in its own
// arena (detail/MessageArena.hpp). Inputs of the
// host's element width borrow the parsed message's storage, so they are
// valid only while the message lives (during the callback of the immediate
// form, or as long as the producer of the deferred form). A response message
// belongs to its body writer, which serializes it straight into the
// response buffers.
//
// Thread safety: one instance is shared by all requests and called from any
// thread, several at once. Parses on different threads keep their captured
// protobuf log lines apart (see detail/ProtobufLogCapture.hpp).

#include <cstddef>
#include <iosfwd>

#include "orv.in_veltra.VELTRAArray.pb.h"
#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv.in_veltra.VELTRAResult.pb.h"
#include "orv/plugins/api/FEvalSerializer.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace orv::plugins::protobuf {

// The messages of this system's protobuf bodies.
struct VeltraMessages {
  using params_type = orv::in_veltra::VELTRA_Params;
  using result_type = orv::in_veltra::VELTRA_Result;
  using array_type = orv::in_veltra::VELTRA_Array;
};

// Serializes `message` (whose sizes ByteSizeLong() has cached and which is
// unchanged since) into `out`.
// Throws std::runtime_error "serialize result failed" when `out` is null or
// runs out of room, or writing fails otherwise.
void protobuf_serialize_result_or_throw(const google::protobuf::MessageLite& message,
                                        google::protobuf::io::ZeroCopyOutputStream* out);

// `ProtobufMessages` names the request and response messages; this system
// uses VeltraMessages (the only instantiation the library provides).
template <class ProtobufMessages>
class FEvalSerializerImpl final : public orv::plugins::api::FEvalSerializer {
 public:
  static constexpr const char* content_type = "application/x-google-protobuf";

  // Calls `callback` once with "application/x-google-protobuf".
  // Throws boost::bad_function_call for an empty callback.
  void get_content_type(const orv::plugins::api::content_type_callback_type& callback) const override;

  // Parses the body, converts every input under the host runtime's global
  // lock and calls `callback` once under that lock with (nargout, input
  // count, inputs or null when there are none, empty context); then
  // releases the lock and destroys the inputs, then the message (before the
  // callback when no input borrows from it).
  // Throws std::runtime_error "params parse failed" for a body that does not
  // parse or claims a length past the bytes that enclose it (after "Parse
  // failed:" and the runtime's log lines on `diagnostics`); boost::numeric::negative_overflow for a negative
  // nargout, before any conversion; cmddistributor::RuntimeException with
  // PluginsAdditionalData code 5 (out of memory) or 4 (any other conversion
  // failure) and the failure's text. Exceptions of `callback` pass through.
  // Requires (both forms): `body` is over the whole request body, and the
  // runs it hands out stay valid until parsing ends (the body is taken
  // whole, its lengths checked, then parsed), as for a
  // BuffersZeroCopyInputStream over a body held in memory.
  void parse_params(std::ostream& diagnostics,
                    orv::util::protobuf::io::InterruptibleInputStream& body,
                    const orv::plugins::api::params_callback_type& callback) const override;

  // Parses the body and calls `callback` once with (nargout, input count, a
  // producer, empty context). Each call of the producer converts all inputs
  // anew, taking no lock, and hands them to its caller, who destroys them;
  // they may borrow the message the producer holds, so they must not outlive
  // the producer. The producer throws the code 5 and code 4 failures above,
  // destroying what it converted so far.
  // Throws as parse_params, including negative_overflow for a negative
  // nargout.
  void parse_params_deferred(std::ostream& diagnostics,
                             orv::util::protobuf::io::InterruptibleInputStream& body,
                             const orv::plugins::api::deferred_params_callback_type& callback)
      const override;

  // Converts the outputs (null ones as the empty double) into a result and
  // calls `callback` once with its encoded size and a writer that owns it.
  // `diagnostics` and `context` are not used.
  // Throws what the conversion throws (std::invalid_argument for an output
  // without wire form, boost::numeric::positive_overflow), and
  // positive_overflow for a body of 2^31 bytes or more; `callback` is then
  // not called.
  void serialize_result(std::ostream& diagnostics, std::size_t nargout, hyArray* const* outputs,
                        const orv::plugins::api::response_callback_type& callback,
                        const orv::plugins::api::FEvalSerializerContext* context) const override;

  // Writes `error` (identifier and report only when present, the stack
  // frames only when `with_stack`) as a result and hands size and writer to
  // `callback` as serialize_result does.
  // Throws boost::bad_lexical_cast for a stack line above 2147483647;
  // `callback` is then not called.
  void serialize_error(std::ostream& diagnostics, const orv::plugins::api::VELTRAErrorInfo& error,
                       bool with_stack,
                       const orv::plugins::api::response_callback_type& callback) const override;
};

extern template class FEvalSerializerImpl<VeltraMessages>;

}  // namespace orv::plugins::protobuf
