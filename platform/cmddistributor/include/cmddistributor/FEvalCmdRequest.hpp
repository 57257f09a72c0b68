// A queued call of a host function ("FEval") as the host command queue
// takes it: the function's name and output count, the stream it belongs
// to, its output and error sinks, its context identifiers, the caller's
// input data and the call's invocation handle (IIP), whose identifier names
// the call for cancel. Also the two traits through which the queue talks to
// a caller's types: FEvalInputAdapter (the call's arguments from the input
// data) and FEvalOutputAdapter (the completion's result from the outputs).
//
// Ownership: a request is held by shared pointer; the queue keeps it (and
// so its input data) until the call's completion has run. Thread safety:
// the request is immutable once built, except for its input data, which the
// queue touches only on the host thread, through FEvalInputAdapter.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmddistributor/detail/serializeHyArrays.hpp"
#include "hyarray/hyArray.hpp"
#include "matrix/from_veltra.hpp"

namespace vtutil::cmddistributor {

// Deleter of the queue's result arrays: frees them with hyDestroyArray.
struct HyArrayDeleter {
  void operator()(hyArray* array) const noexcept { hyDestroyArray(array); }
};

}  // namespace vtutil::cmddistributor

namespace cmddistributor {

// Stream a call belongs to; the host keeps calls of every stream in one
// queue and uses the id only to name the call.
using StreamID = std::int32_t;
// The stream of calls queued by a server inside the host.
inline constexpr StreamID IqmStreamID = -2;

// The host context (workspace and session) a call runs in.
struct ContextIdentifiers {
  std::int64_t workspace = -1;
  std::int64_t session = -1;

  friend bool operator==(const ContextIdentifiers&, const ContextIdentifiers&) = default;
};
// The host's undefined context: the call runs in the host's base context.
inline constexpr ContextIdentifiers UndefinedContextIdentifiers{};

// Receiver of the text a call writes (its output, or its host error's
// message). Called on the host thread while the call runs.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view text) = 0;
};
using OutputSinkPtr = boost::shared_ptr<OutputSink>;

// Names one queued call: the 32-bit part is the call's stream id (as
// unsigned bits), the 64-bit part a running number that the process never
// hands out twice.
struct InvocationIdentifier {
  std::uint32_t stream = 0;
  std::uint64_t sequence = 0;

  friend bool operator==(const InvocationIdentifier&, const InvocationIdentifier&) = default;
};

// Invocation handle of a call.
class IIP {
 public:
  explicit IIP(InvocationIdentifier identifier) noexcept : identifier_(identifier) {}
  const InvocationIdentifier& getIdentifier() const noexcept { return identifier_; }

  // A handle with a new identifier for a call on `stream`. Any thread.
  static boost::shared_ptr<const IIP> make(StreamID stream);
  // A new identifier for a call on `stream`. Any thread.
  static InvocationIdentifier next_identifier(StreamID stream) noexcept;

 private:
  InvocationIdentifier identifier_;
};
using IIPPtr = boost::shared_ptr<const IIP>;

// A call's arguments as its input data hands them over; a call's few
// arguments need no storage of their own.
using ArgumentList = boost::container::small_vector<hyArray*, 8>;

// A call's outputs, in order (null for an output left unset); a few need
// no storage of their own.
using OutputList = boost::container::small_vector<matrix::array_ptr, 4>;

// How the queue asks a call's input data for the call's arguments. Callers
// specialise it for their input data type with
//   static ArgumentList get_arguments(InputData& data);
// which the queue calls once, on the host thread, while it holds the host
// runtime's global lock. The returned arrays belong to the caller (the
// queue), which frees them after the call. An exception thrown by
// get_arguments ends the call with that exception (no host function runs).
template <class InputData>
struct FEvalInputAdapter;

// What a call's input data says of the call, for CmdDistributor::calls().
struct CallLabel {
  // The caller's own number for the call (a server's request number);
  // none when it has none.
  std::optional<std::uint64_t> number;
  // What the call does, in the caller's words; empty when nothing is said.
  std::string text;
};

// How the queue asks a call's input data for its label. Callers may
// specialise it for their input data type with
//   static CallLabel label(const InputData& data);
// which the queue calls on the thread that lists its calls, while it holds
// its lock: it must be quick and must not call the queue; should it throw,
// the call is listed with an empty label. Without a specialisation a
// call's label is empty.
template <class InputData>
struct FEvalCallLabel {
  static CallLabel label(const InputData&) { return {}; }
};

// How the queue turns a call's outputs into the completion's result.
// Specialisations provide
//   static Result from_outputs(OutputList&& outputs);
//   static Result from_outputs(const detail::SerializedHyArrays& outputs);
// called once on the host thread; an exception ends the call with it.
template <class Result>
struct FEvalOutputAdapter;

// The queue's result of host arrays, one per output (null for an output the
// function left unset); a few need no storage of their own.
using HyArrayResult = boost::shared_ptr<
    boost::container::small_vector<std::unique_ptr<hyArray, vtutil::cmddistributor::HyArrayDeleter>, 4>>;

template <>
struct FEvalOutputAdapter<HyArrayResult> {
  // Takes the outputs over, in order. Throws: std::bad_alloc.
  static HyArrayResult from_outputs(OutputList&& outputs);
  // Throws: std::runtime_error "Cannot create completed event from :" and
  // the serialized form's type name, always: this result holds host arrays
  // only.
  [[noreturn]] static HyArrayResult from_outputs(const detail::SerializedHyArrays& outputs);
};

// The name of a function that lives as long as the program (a literal such
// as HostRuntime::execute_function_name): a request refers to it instead of
// copying it.
struct StaticFunctionName {
  std::string_view name;
};

// A call's outcome as its completion receives it: a future that is ready
// by then, holding the call's result or the exception it ended with. It
// lives in the queued call itself, so that a call needs no shared state of
// its own: the queue sets it once, on the host thread or under its lock,
// before the completion thread sees it.
template <class Result>
class CallFuture {
 public:
  bool is_ready() const noexcept { return value_.has_value() || static_cast<bool>(error_); }

  // The result, moved out, or the exception the call ended with, thrown.
  // Throws: std::logic_error when neither is held (the result was taken).
  Result get() {
    if (error_) boost::rethrow_exception(error_);
    if (!value_) throw std::logic_error("the call's future holds no result");
    Result result = std::move(*value_);
    value_.reset();
    return result;
  }

  // Sets the outcome unless one is set already: the first one stands.
  void set_value(Result value) {
    if (!is_ready()) value_.emplace(std::move(value));
  }
  void set_exception(boost::exception_ptr error) noexcept {
    if (!is_ready()) error_ = std::move(error);
  }

 private:
  std::optional<Result> value_;
  boost::exception_ptr error_;
};

// One call to queue with CmdDistributor::enqueueWithFuture.
template <class InputData, class Result>
class FEvalCmdRequest {
 public:
  using input_data_type = InputData;
  using result_type = Result;

  // A request for `function_name` with `nargout` outputs, on `stream`, and
  // a new invocation handle, the request's own (getIIP()).
  // Throws: std::bad_alloc.
  FEvalCmdRequest(std::string function_name, std::size_t nargout, StreamID stream,
                  OutputSinkPtr output_sink, OutputSinkPtr error_sink, ContextIdentifiers context,
                  InputData input_data)
      : FEvalCmdRequest(std::move(function_name), nargout, stream, std::move(output_sink),
                        std::move(error_sink), context, std::move(input_data), nullptr) {
    own_iip_.emplace(IIP::next_identifier(stream));
    iip_ = IIPPtr(IIPPtr(), &*own_iip_);
  }
  // The same for a function of static storage, whose name is not copied.
  FEvalCmdRequest(StaticFunctionName function_name, std::size_t nargout, StreamID stream,
                  OutputSinkPtr output_sink, OutputSinkPtr error_sink, ContextIdentifiers context,
                  InputData input_data)
      : FEvalCmdRequest(std::string(), nargout, stream, std::move(output_sink), std::move(error_sink), context,
                        std::move(input_data)) {
    function_name_ = function_name.name;
  }

  // As above with the invocation handle `iip`; a null `iip` makes a request
  // that the queue refuses.
  FEvalCmdRequest(std::string function_name, std::size_t nargout, StreamID stream,
                  OutputSinkPtr output_sink, OutputSinkPtr error_sink, ContextIdentifiers context,
                  InputData input_data, IIPPtr iip)
      : owned_name_(std::move(function_name)),
        function_name_(owned_name_),
        nargout_(nargout),
        stream_(stream),
        output_sink_(std::move(output_sink)),
        error_sink_(std::move(error_sink)),
        context_(context),
        input_data_(std::move(input_data)),
        iip_(std::move(iip)) {}

  FEvalCmdRequest(const FEvalCmdRequest&) = delete;
  FEvalCmdRequest& operator=(const FEvalCmdRequest&) = delete;

  // Valid as long as the request.
  std::string_view getFunctionName() const noexcept { return function_name_; }
  std::size_t getNumberOfOutputs() const noexcept { return nargout_; }
  StreamID getStreamID() const noexcept { return stream_; }
  const OutputSinkPtr& getOutputSink() const noexcept { return output_sink_; }
  const OutputSinkPtr& getErrorSink() const noexcept { return error_sink_; }
  const ContextIdentifiers& getContextIdentifiers() const noexcept { return context_; }
  // The invocation handle. One made with the request is the request's own,
  // valid as long as the request (it keeps nothing alive).
  const IIPPtr& getIIP() const noexcept { return iip_; }

  // The caller's data. The queue uses it only on the host thread.
  InputData& getInputData() noexcept { return input_data_; }
  const InputData& getInputData() const noexcept { return input_data_; }

 private:
  std::string owned_name_;
  std::string_view function_name_;  // owned_name_, or a name of static storage
  std::size_t nargout_;
  StreamID stream_;
  OutputSinkPtr output_sink_;
  OutputSinkPtr error_sink_;
  ContextIdentifiers context_;
  InputData input_data_;
  std::optional<IIP> own_iip_;
  IIPPtr iip_;
};

}  // namespace cmddistributor
