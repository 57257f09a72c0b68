// The interface of a message format: reading a call's output count and
// inputs from a request body, and writing its outputs or its host error as
// a response body.
//
// A serializer keeps no per-request state; what a request needs between
// reading and writing travels in the FEvalSerializerContext that reading
// creates. Instances are held by shared pointer and called concurrently from
// any thread; no operation changes the serializer. Failures leave as
// exceptions (see orv/plugins/util/PluginsAdditionalData.hpp for reading
// failures).
#pragma once

#include "orv/plugins/api/FEvalSerializerContext.hpp"
#include "orv/plugins/api/VELTRAErrorInfo.hpp"
#include "orv/worker_protocol/maybe.hpp"

#include <boost/function.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

class hyArray;

namespace google::protobuf::io {
class ZeroCopyOutputStream;
}
namespace orv::util::protobuf::io {
class InterruptibleInputStream;
}

namespace orv::plugins::api {

// Writes exactly the announced body into a stream over a buffer of at least
// the announced size. Called at most once, after the size was announced.
using body_writer_type = boost::function<void(google::protobuf::io::ZeroCopyOutputStream*)>;

// Receives a body's size and either an error code (alternative 0) or the
// writer of the body (alternative 1).
using response_callback_type =
    boost::function<void(std::size_t, const orv::worker_protocol::maybe<body_writer_type>&)>;

// Receives the output count, the input count, the inputs (owned by the
// serializer, valid only during the call; may be null when there are none)
// and the request's context.
using params_callback_type =
    boost::function<void(std::size_t, std::size_t, const hyArray* const*,
                         const boost::shared_ptr<FEvalSerializerContext>&)>;

// Converts all inputs anew at each call; the caller owns the arrays returned.
using input_producer_type = std::function<std::vector<const hyArray*>()>;

// Receives the output count, the input count, a producer of the inputs and
// the request's context.
using deferred_params_callback_type =
    boost::function<void(std::size_t, std::size_t, const input_producer_type&,
                         const boost::shared_ptr<FEvalSerializerContext>&)>;

using content_type_callback_type = boost::function<void(const std::string&)>;

class FEvalSerializer {
 public:
  virtual ~FEvalSerializer() = default;

  // Calls `callback` once with the content type this serializer reads and
  // writes.
  // Throws: boost::bad_function_call for an empty callback.
  virtual void get_content_type(const content_type_callback_type& callback) const = 0;

  // Reads the whole body, converts every input to a host array under the
  // host runtime's global lock and calls `callback` once under that lock;
  // then releases the lock and destroys the arrays.
  // Throws: cmddistributor::RuntimeException with PluginsAdditionalData for
  // a body or an input that cannot be read (and, for some formats, the
  // exceptions they document); exceptions of the callback pass through.
  virtual void parse_params(std::ostream& diagnostics,
                            orv::util::protobuf::io::InterruptibleInputStream& body,
                            const params_callback_type& callback) const = 0;

  // Reads the body and calls `callback` once with a producer that converts
  // the inputs when called; the producer takes no lock.
  virtual void parse_params_deferred(std::ostream& diagnostics,
                                     orv::util::protobuf::io::InterruptibleInputStream& body,
                                     const deferred_params_callback_type& callback) const = 0;

  // Builds the body of a successful call from `nargout` outputs (read only;
  // null entries are unset outputs) and calls `callback` once, synchronously,
  // with its size and a writer that owns what it needs. `context` is the
  // context that reading produced, or null.
  // Throws: std::invalid_argument for an output the format cannot represent;
  // other exceptions for other failures. `callback` is then not called.
  virtual void serialize_result(std::ostream& diagnostics, std::size_t nargout,
                                hyArray* const* outputs, const response_callback_type& callback,
                                const FEvalSerializerContext* context) const = 0;

  // Builds the body answering a host error, with its stack frames when
  // `with_stack`, and calls `callback` once with size and writer.
  virtual void serialize_error(std::ostream& diagnostics, const VELTRAErrorInfo& error,
                               bool with_stack, const response_callback_type& callback) const = 0;
};

}  // namespace orv::plugins::api
