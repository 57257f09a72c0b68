#include "detail/CmdDistributorRequest.hpp"

#include "detail/KeptCopy.hpp"
#include "detail/LargeBlockAllocator.hpp"
#include "detail/RequestDiagnostics.hpp"

#include "detail/FEvalInputAdapter.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/master/request_broker/BufferedResponse.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/master/request_broker/error_code.hpp"
#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/plugins/util/decode_RuntimeException.hpp"
#include "orv/util/protobuf/io/BuffersZeroCopyOutputStream.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "cmddistributor/FEvalCmdRequest.hpp"
#include "cmddistributor/RuntimeException.hpp"
#include "hyarray/hyArray.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;
using orv::worker_protocol::error_code;
using Result = cmddistributor::HyArrayResult;
using CallRequest = cmddistributor::FEvalCmdRequest<boost::shared_ptr<FEvalInfo>, Result>;

// The host error of a queued call taken out because its client went away.
constexpr const char* client_gone_message = "Call cancelled: the client went away.";

// Answers of this size and more are written into storage that suits large
// blocks (huge pages, see LargeBlockAllocator) instead of a plain streambuf.
constexpr std::size_t large_body_bytes = std::size_t{8} << 20;
using LargeBody = boost::asio::basic_streambuf<LargeBlockAllocator<char>>;

// A large answer body for the HTTP service: the same as a BufferedResponse
// without a size limit, over a LargeBody.
class LargeBodyResponse : public request_broker::Response {
 public:
  explicit LargeBodyResponse(std::unique_ptr<LargeBody> body) : body_(std::move(body)) {}

  std::vector<boost::asio::const_buffer> body() const override {
    const auto data = body_->data();
    return std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(data),
                                                  boost::asio::buffer_sequence_end(data));
  }

  std::size_t body_size() const override { return body_->size(); }

 private:
  const std::unique_ptr<LargeBody> body_;
};

// A small answer body (a scalar's, an error's), kept in the response object
// itself: one allocation for the whole answer.
class SmallBodyResponse : public request_broker::Response {
 public:
  static constexpr std::size_t capacity = 1024;

  explicit SmallBodyResponse(std::size_t size) noexcept : size_(size) {}

  // Where the writer writes the body. Requires: size <= capacity.
  boost::asio::mutable_buffer storage() noexcept { return boost::asio::buffer(bytes_, size_); }

  std::vector<boost::asio::const_buffer> body() const override {
    return {boost::asio::const_buffer(bytes_, size_)};
  }
  std::size_t body_size() const override { return size_; }
  void append_body(std::vector<boost::asio::const_buffer>& out) const override {
    out.emplace_back(bytes_, size_);
  }

 private:
  const std::size_t size_;
  char bytes_[capacity];
};

// The function handed to the serializers (and used directly for error
// answers): turns a size and an error code or body writer into the answer
// of the HTTP service's response handler. The first answer is the only
// one; later calls do nothing.
//
// It holds only the request's FEvalInfo (the handler and the answered flag
// live there), so that copies of it cost no allocation.
class ResponseCallback {
 public:
  explicit ResponseCallback(boost::shared_ptr<FEvalInfo> info) : info_(std::move(info)) {}

  void operator()(std::size_t size,
                  const orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>& answer) const {
    if (const auto* code = boost::get<error_code>(&answer)) {
      respond(*code, nullptr);
      return;
    }
    const auto& writer = boost::get<orv::plugins::api::body_writer_type>(answer);
    boost::intrusive_ptr<request_broker::Response> response;
    if (size <= SmallBodyResponse::capacity) {
      boost::intrusive_ptr<SmallBodyResponse> small(new SmallBodyResponse(size));
      if (!write_into(small->storage(), size, writer)) return;
      response = std::move(small);
    } else if (size < large_body_bytes) {
      auto body = std::make_unique<boost::asio::streambuf>();
      if (!write_body(*body, size, writer)) return;
      response.reset(new request_broker::BufferedResponse(info_->io_service, boost::none, std::move(body)));
    } else {
      auto body = std::make_unique<LargeBody>();
      if (!write_body(*body, size, writer)) return;
      response.reset(new LargeBodyResponse(std::move(body)));
    }
    respond(boost::system::error_code(), response);
  }

  // Answers with `code`, and `reason` on the lines after the code's text.
  void answer(error_code code, std::string reason = {}) const {
    if (reason.empty()) {
      (*this)(0, orv::worker_protocol::maybe<orv::plugins::api::body_writer_type>(code));
      return;
    }
    respond(code, new request_broker::ErrorReason(std::move(reason)));
  }

  bool answered() const noexcept { return info_->answered.load(); }

 private:
  // Has the writer write `size` bytes into `body` and commits them; false
  // when it failed and the request has been answered with
  // serialization_error.
  template <class Streambuf>
  bool write_body(Streambuf& body, std::size_t size, const orv::plugins::api::body_writer_type& writer) const {
    bool written = false;
    try {
      written = write_into(body.prepare(size), size, writer);
    } catch (...) {
      respond(request_broker::error_code::serialization_error(), nullptr);
      return false;
    }
    if (written) body.commit(size);
    return written;
  }

  // Has the writer write `size` bytes into `reserved` (room for at least
  // that many); false when it failed and the request has been answered with
  // serialization_error.
  template <class Buffers>
  bool write_into(const Buffers& reserved, std::size_t size, const orv::plugins::api::body_writer_type& writer) const {
    try {
      // Bytes a faulty writer leaves unwritten must not carry old heap
      // contents to the client.
      for (auto it = boost::asio::buffer_sequence_begin(reserved); it != boost::asio::buffer_sequence_end(reserved);
           ++it) {
        const boost::asio::mutable_buffer piece(*it);
        std::memset(piece.data(), 0, piece.size());
      }
      orv::util::protobuf::io::BuffersZeroCopyOutputStream<Buffers> stream(reserved);
      writer(&stream);
      if (stream.ByteCount() < static_cast<std::int64_t>(size)) throw std::runtime_error("short body");
    } catch (...) {
      respond(request_broker::error_code::serialization_error(), nullptr);
      return false;
    }
    return true;
  }

  void respond(const boost::system::error_code& ec, const boost::intrusive_ptr<request_broker::Response>& response) const {
    if (info_->answered.exchange(true)) return;
    auto call = [&] { info_->response_handler(ec, response); };
    if (const auto& lifetime = info_->server_lifetime) {
      lifetime->run_if_alive(call);
    } else {
      call();
    }
  }

  boost::shared_ptr<FEvalInfo> info_;
};

// Builds the RequestDoneInfo error of a host error.
ErrorInfo error_info_of(const orv::plugins::api::VELTRAErrorInfo& error) {
  ErrorInfo info;
  info.message = error.message();
  info.identifier = error.id().value_or("");
  info.stack.reserve(error.stack().size());
  for (const auto& frame : error.stack()) {
    info.stack.push_back({frame.file(), frame.name(), static_cast<std::int32_t>(frame.line())});
  }
  return info;
}

// The end of one queued call, once its future is ready: answers the request
// and announces its done event.
class FinishedCall {
 public:
  explicit FinishedCall(boost::shared_ptr<FEvalInfo> info) : info_(std::move(info)), respond_(info_) {}

  void operator()(cmddistributor::CallFuture<Result>& future) const {
    const boost::shared_ptr<orv::plugins::api::FEvalSerializer> serializer = info_->serializer;
    // The call is over: a stop from now on has nothing to cancel.
    info_->running_calls->withdraw(info_->running_entry);

    RequestDoneInfo done;
    done.request_id = info_->request_number;
    done.cancelled_by_client = info_->cancelled_by_client.load();
    hyArray* cell = nullptr;  // owned by the result
    Result result;
    std::exception_ptr failure;
    try {
      if (!take_result(future, *serializer, done, result)) {
        cell = outputs_cell(result);
        fill_unset_outputs(cell);
        write_result(*serializer, cell, done);
      }
    } catch (...) {
      failure = std::current_exception();
      try {
        if (!respond_.answered()) refuse(error_code::unknown_error(), reason_of_current_exception());
      } catch (...) {
      }
    }
    // Without listeners the outputs are not copied, and without observer
    // either the event is not sent.
    if (const EventAudience audience = audience_of(info_->event_function); audience != EventAudience::none) {
      if (cell != nullptr) {
        if (audience == EventAudience::listeners) {
          copy_outputs(cell, done);
        } else {
          try {
            for (std::size_t i = 0; i < hyGetNumberOfElements(cell); ++i) {
              done.outputs.push_back(borrowed(const_cast<hyArray*>(hyGetCell(cell, i))));
            }
          } catch (...) {
            // Out of memory: the event goes without its outputs.
          }
        }
      }
      try {
        info_->event_function(RequestEvent(std::move(done)));
      } catch (...) {
        // Listeners are subscribed guarded, so nothing they throw gets here;
        // should the emission itself fail (memory), only the event is lost.
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Answers `code` with `reason` and logs the refusal.
  void refuse(error_code code, std::string reason) const {
    const std::string component = component_name(info_->component);
    log_refusal({info_->request_number, component, info_->function_name, code.name(), reason});
    respond_.answer(code, std::move(reason));
  }

  // Gets the result into `result`; returns true when the call ended
  // without one and has been answered (a reading failure or a host error).
  bool take_result(cmddistributor::CallFuture<Result>& future, const orv::plugins::api::FEvalSerializer& serializer,
                   RequestDoneInfo& done, Result& result) const {
    try {
      result = future.get();
      return false;
    } catch (const cmddistributor::RuntimeException& e) {
      if (const boost::optional<std::int32_t> code = orv::plugins::util::reading_failure_code(e)) {
        diagnostic_line("Request " + std::to_string(info_->request_number) + " refused: " + e.what());
        const std::string reason = reason_of(e);
        if (*code == orv::plugins::util::invalid_body) {
          serializer.get_content_type([this, &reason](const std::string& content_type) {
            if (content_type == "application/json") refuse(error_code::invalid_json(), reason);
          });
        }
        if (!respond_.answered()) {
          refuse(orv::plugins::util::error_code_for_reading_failure(*code, false), reason);
        }
        return true;
      }
      const orv::plugins::api::VELTRAErrorInfo error = orv::plugins::util::decode_RuntimeException(e, true, std::cerr);
      serializer.serialize_error(std::cerr, error, true, respond_);
      done.error = error_info_of(error);
      if (!respond_.answered()) throw std::runtime_error("the serializer wrote no error body");
      return true;
    } catch (...) {
      diagnostic_line("Exception in unique_future::get ...");
      throw;
    }
  }

  // The cell of outputs that "zorExecuteInVeltra" returns.
  static hyArray* outputs_cell(const Result& result) {
    hyArray* cell = (result && !result->empty()) ? (*result)[0].get() : nullptr;
    if (cell == nullptr || hyGetClassID(cell) != hyCELL_CLASS) {
      diagnostic_line("Error: expected a cell array from zorExecuteInVeltra");
      throw std::runtime_error("expected a cell array from zorExecuteInVeltra");
    }
    return cell;
  }

  // Unset outputs are answered as 0x0 doubles.
  static void fill_unset_outputs(hyArray* cell) {
    const std::size_t count = hyGetNumberOfElements(cell);
    for (std::size_t i = 0; i < count; ++i) {
      if (hyGetCell(cell, i) != nullptr) continue;
      hyArray* empty = hyCreateDoubleMatrix(0, 0, hyREAL);
      if (empty == nullptr) throw std::bad_alloc();
      if (!hySetCell(cell, i, empty)) {
        hyDestroyArray(empty);
        throw std::runtime_error("cannot fill an unset output");
      }
    }
  }

  void write_result(const orv::plugins::api::FEvalSerializer& serializer, hyArray* cell,
                    RequestDoneInfo& done) const {
    const std::size_t count = hyGetNumberOfElements(cell);
    boost::container::small_vector<hyArray*, 4> outputs(count);
    for (std::size_t i = 0; i < count; ++i) outputs[i] = const_cast<hyArray*>(hyGetCell(cell, i));
    try {
      serializer.serialize_result(std::cerr, count, outputs.data(), respond_, info_->context.get());
    } catch (const std::invalid_argument& e) {
      done.error = ErrorInfo{"Unsupported result type.", "", {}};
      refuse(error_code::return_type_not_supported(), reason_of(e));
      return;
    }
    if (!respond_.answered()) throw std::runtime_error("the serializer wrote no result body");
  }

  // Copies the outputs for the done event; what cannot be copied is left
  // out.
  static void copy_outputs(hyArray* cell, RequestDoneInfo& done) noexcept {
    try {
      const std::size_t count = hyGetNumberOfElements(cell);
      done.outputs.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        hyArray* copy = kept_copy(hyGetCell(cell, i));
        if (copy == nullptr) return;
        done.outputs.emplace_back(copy, [](hyArray* a) { hyDestroyArray(a); });
      }
    } catch (...) {
    }
  }

  boost::shared_ptr<FEvalInfo> info_;
  ResponseCallback respond_;
};

// The completion of one queued call, run once by the command queue with the
// ready future. It holds only the request's FEvalInfo, so that the queue
// keeps it without an allocation of its own.
struct Completion {
  void operator()(cmddistributor::CallFuture<Result>& future) const { FinishedCall{info}(future); }

  boost::shared_ptr<FEvalInfo> info;
};

class CmdDistributorRequest : public request_broker::Request {
 public:
  explicit CmdDistributorRequest(boost::shared_ptr<FEvalInfo> info) : info_(std::move(info)) {}

  boost::asio::io_service& get_io_service() override { return info_->io_service; }

  optional_value_type get_optional_value() const override { return boost::none; }

  void async_receive_body(const std::vector<boost::asio::const_buffer>& buffers,
                          receive_handler_type handler) override {
    std::size_t taken = 0;
    try {
      taken = boost::asio::buffer_size(buffers);
      reserve_ahead(taken);
      const auto reserved = info_->body.prepare(taken);
      boost::asio::buffer_copy(reserved, buffers);
      info_->body.commit(taken);
    } catch (...) {
      boost::asio::post(info_->io_service, [handler] {
        handler(boost::system::error_code(boost::system::errc::no_buffer_space, boost::system::system_category()),
                0);
      });
      return;
    }
    boost::asio::post(info_->io_service, [handler, taken] { handler(boost::system::error_code(), taken); });
    if (info_->body.size() == info_->body_size) start_call();
  }

  // Grows the body's storage to four times what will have arrived whenever
  // it is full, and to the announced size once that is at most eight times
  // what has arrived: a large body is moved a few times and by a fraction
  // of its size, while a client that announces much and sends little gets
  // little.
  void reserve_ahead(std::size_t taken) {
    const std::size_t have = info_->body.size();
    const std::size_t after = have + taken;
    if (after <= prepared_up_to_) return;
    const std::size_t size = info_->body_size;
    const std::size_t target = std::max(after, after >= size / 8 ? size : 4 * after);
    info_->body.prepare(target - have);
    prepared_up_to_ = target;
  }

  void async_end_body(end_handler_type handler) override {
    boost::asio::post(info_->io_service, [handler] { handler(boost::system::error_code()); });
  }

  // The HTTP service cancels when the client went away or the service
  // stops. A stop cancels through the stopping signal (calls queued later
  // too), so only a client's going away is acted on here; before the call
  // is queued there is nothing to cancel, and no more body will come.
  void cancel() override {
    if (!call_id_ || info_->stopping_signal->fired()) return;
    info_->cancelled_by_client.store(true);
    cmddistributor::CmdDistributor::instance().cancel_for(*call_id_, true, client_gone_message);
  }

  // Queues the call once the whole body is there; later calls do nothing.
  void start_call() {
    if (started_) return;
    started_ = true;
    auto request = boost::make_shared<CallRequest>(
        cmddistributor::StaticFunctionName{veltra::host::HostRuntime::execute_function_name}, 1,
        cmddistributor::IqmStreamID, nullptr, nullptr,
        cmddistributor::UndefinedContextIdentifiers, info_);
    const cmddistributor::InvocationIdentifier id = request->getIIP()->getIdentifier();
    RunningCalls& running = *info_->running_calls;
    // Enrolled before it is queued, so that its completion always finds it
    // there to withdraw.
    running.enroll(info_->running_entry, id);
    cmddistributor::CmdDistributor& queue = cmddistributor::CmdDistributor::instance();
    try {
      queue.enqueueWithFuture(request, Completion{info_}, vtutil::cmddistributor::dequeue_when_available);
    } catch (...) {
      running.withdraw(info_->running_entry);
      throw;
    }
    call_id_ = id;
    // A stop that began before the call was queued did not find it.
    if (running.stopping()) queue.cancel(id, true);
  }

 private:
  boost::shared_ptr<FEvalInfo> info_;
  bool started_ = false;  // I/O thread
  boost::optional<cmddistributor::InvocationIdentifier> call_id_;  // once queued; I/O thread
  std::size_t prepared_up_to_ = 0;  // body size the body's storage has room for; I/O thread
};

}  // namespace

void complete_call(const boost::shared_ptr<FEvalInfo>& info,
                   const request_broker::response_handler_type& response_handler,
                   cmddistributor::CallFuture<cmddistributor::HyArrayResult>& future) {
  info->response_handler = response_handler;
  FinishedCall{info}(future);
}

boost::intrusive_ptr<request_broker::Request> make_cmd_distributor_request(
    const boost::shared_ptr<FEvalInfo>& info, const request_broker::response_handler_type& response_handler) {
  info->response_handler = response_handler;
  boost::intrusive_ptr<CmdDistributorRequest> request(new CmdDistributorRequest(info));
  if (info->body_size == 0) request->start_call();
  return request;
}

}  // namespace orv::in_veltra::detail
