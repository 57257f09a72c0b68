#include "detail/CallCompletion.hpp"

#include "detail/RequestDiagnostics.hpp"
#include "detail/ResponseCallback.hpp"

#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/plugins/util/PluginsAdditionalData.hpp"
#include "orv/plugins/util/decode_RuntimeException.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "cmddistributor/RuntimeException.hpp"
#include "hyarray/hyArray.hpp"

#include <boost/container/small_vector.hpp>

#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;
using orv::worker_protocol::error_code;
using Result = cmddistributor::HyArrayResult;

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
    RecordDraft* const draft = info_->draft.get();
    const RecordDraft::clock::time_point ended_at =
        draft ? RecordDraft::clock::now() : RecordDraft::clock::time_point();

    RequestDoneInfo done;
    done.request_id = info_->request_number;
    hyArray* cell = nullptr;  // owned by the result
    Result result;
    std::exception_ptr failure;
    RecordDraft::CallEnd end = RecordDraft::CallEnd::outputs;
    try {
      if (!take_result(future, *serializer, done, result, end)) {
        cell = outputs_cell(result);
        fill_unset_outputs(cell);
        write_result(*serializer, cell, done, end);
      }
    } catch (...) {
      failure = std::current_exception();
      // A failure before the host had the call's arguments is the body's.
      end = draft && !draft->had_arguments() ? RecordDraft::CallEnd::reading_failure
                                             : RecordDraft::CallEnd::not_written;
      try {
        if (!respond_.answered()) refuse(error_code::unknown_error(), reason_of_current_exception());
      } catch (...) {
      }
    }
    if (draft) note_call_end(*draft, ended_at, end, cell, done);
    // Without listeners neither are the outputs copied nor is the event
    // sent.
    if (may_have_listeners(info_->event_function)) {
      if (cell != nullptr) copy_outputs(cell, done);
      try {
        info_->event_function(RequestEvent(std::move(done)));
      } catch (...) {
        // Listeners are subscribed guarded, so nothing they throw gets here;
        // should the emission itself fail (memory), only the event is lost.
      }
    }
    // The record follows the done event.
    if (draft) draft->call_part_done();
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
                   RequestDoneInfo& done, Result& result, RecordDraft::CallEnd& end) const {
    try {
      result = future.get();
      return false;
    } catch (const cmddistributor::RuntimeException& e) {
      if (const boost::optional<std::int32_t> code = orv::plugins::util::reading_failure_code(e)) {
        end = RecordDraft::CallEnd::reading_failure;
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
      end = e.getExecutionStatus() == vtutil::cmddistributor::in_execution_cancelled ? RecordDraft::CallEnd::cancelled
                                                                                     : RecordDraft::CallEnd::host_error;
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

  void write_result(const orv::plugins::api::FEvalSerializer& serializer, hyArray* cell, RequestDoneInfo& done,
                    RecordDraft::CallEnd& end) const {
    const std::size_t count = hyGetNumberOfElements(cell);
    boost::container::small_vector<hyArray*, 4> outputs(count);
    for (std::size_t i = 0; i < count; ++i) outputs[i] = const_cast<hyArray*>(hyGetCell(cell, i));
    try {
      serializer.serialize_result(std::cerr, count, outputs.data(), respond_, info_->context.get());
    } catch (const std::invalid_argument& e) {
      done.error = ErrorInfo{"Unsupported result type.", "", {}};
      end = RecordDraft::CallEnd::not_written;
      refuse(error_code::return_type_not_supported(), reason_of(e));
      return;
    }
    if (!respond_.answered()) throw std::runtime_error("the serializer wrote no result body");
  }

  // What the record takes of the call's end: when and how it ended, the
  // host error, and for a tap that asked for content, the outputs by class
  // and size and the error with its stack.
  void note_call_end(RecordDraft& draft, RecordDraft::clock::time_point ended_at, RecordDraft::CallEnd end,
                     const hyArray* cell, const RequestDoneInfo& done) const noexcept {
    const bool host_error = end == RecordDraft::CallEnd::host_error || end == RecordDraft::CallEnd::cancelled;
    draft.call_ended(ended_at, end, info_->running_calls->stopping(),
                     host_error && done.error ? &*done.error : nullptr);
    RequestTrace* const trace = draft.watched();
    if (trace == nullptr || !trace->content_wanted) return;
    try {
      trace->error = done.error;
      if (cell != nullptr) {
        for (std::size_t i = 0; i < hyGetNumberOfElements(cell); ++i) {
          trace->outputs.push_back(ArraySummary::of(hyGetCell(cell, i)));
        }
      }
    } catch (...) {
      // Out of memory: the record goes without them.
    }
  }

  // Copies the outputs for the done event; what cannot be copied is left
  // out. Deep copies: the listeners may write into theirs, while the
  // answer may still be sent from the outputs' data (a large one is) and
  // an output may share its data with a value the host keeps.
  static void copy_outputs(hyArray* cell, RequestDoneInfo& done) noexcept {
    try {
      const std::size_t count = hyGetNumberOfElements(cell);
      done.outputs.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        hyArray* copy = hyDuplicateArray(hyGetCell(cell, i));
        if (copy == nullptr) return;
        done.outputs.emplace_back(copy, [](hyArray* a) { hyDestroyArray(a); });
      }
    } catch (...) {
    }
  }

  boost::shared_ptr<FEvalInfo> info_;
  ResponseCallback respond_;
};

}  // namespace

void Completion::operator()(cmddistributor::CallFuture<Result>& future) const { FinishedCall{info}(future); }

void complete_call(const boost::shared_ptr<FEvalInfo>& info,
                   const request_broker::response_handler_type& response_handler,
                   cmddistributor::CallFuture<cmddistributor::HyArrayResult>& future) {
  info->response_handler = response_handler;
  FinishedCall{info}(future);
}

}  // namespace orv::in_veltra::detail
