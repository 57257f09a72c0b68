#include "detail/CmdDistributorRequest.hpp"

#include "detail/CallCompletion.hpp"
#include "detail/FEvalInputAdapter.hpp"
#include "detail/RequestDiagnostics.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/util/exception/throw_at.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "cmddistributor/CmdDistributor.hpp"
#include "cmddistributor/FEvalCmdRequest.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string_view>
#include <cstddef>
#include <vector>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;
using Result = cmddistributor::HyArrayResult;
using CallRequest = cmddistributor::FEvalCmdRequest<boost::shared_ptr<FEvalInfo>, Result>;

// The host error of a queued call taken out because its client went away.
constexpr const char* client_gone_message = "Call cancelled: the client went away.";

// Where the refusal of a call that the host command queue did not take
// reports that it was thrown.
constexpr orv::util::ThrowLocation call_not_queued{"start_call", "detail/CmdDistributorRequest", 133};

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
  // Only a cancel that took the call out of the queue or reached it while
  // it ran gives the request up for its client: one that came once the
  // call had run to its end changes nothing.
  void cancel() override {
    if (!call_id_ || info_->stopping_signal->fired()) return;
    // Marked first: the completion may read it as soon as the call is out.
    if (info_->draft) info_->draft->client_cancel_reached();
    if (!cmddistributor::CmdDistributor::instance().cancel_for(*call_id_, true, client_gone_message) &&
        info_->draft) {
      info_->draft->client_cancel_missed();
    }
  }

  bool wants_record() const noexcept override { return info_->draft != nullptr; }

  void exchange_began(request_broker::RequestOpening&& opening) noexcept override {
    if (info_->draft) info_->draft->exchange_began(std::move(opening), info_, info_->io_service);
  }

  void exchange_ended(request_broker::ExchangeRecord&& record) noexcept override {
    if (info_->draft) info_->draft->exchange_ended(std::move(record), info_, info_->io_service);
  }

  // The HTTP service asks this when the client has ended its sending side
  // with its request and waits for the answer: a call that waits behind
  // another (one runs, or others are ahead) is taken out, and its client
  // reads the cancel's host error; one that runs, or that the host takes up
  // next, runs and is answered.
  void cancel_waiting() override {
    if (!call_id_ || info_->stopping_signal->fired()) return;
    cmddistributor::CmdDistributor& queue = cmddistributor::CmdDistributor::instance();
    try {
      const std::vector<cmddistributor::QueuedCallInfo> calls = queue.calls();
      if (calls.empty() || calls.front().id == *call_id_) return;
    } catch (...) {
      return;  // out of memory to look: the call goes on
    }
    if (info_->draft) info_->draft->client_cancel_reached();
    if (!queue.cancel_for(*call_id_, false, client_gone_message) && info_->draft) info_->draft->client_cancel_missed();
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
    if (info_->draft) note_body_complete(*info_->draft);
    RunningCalls& running = *info_->running_calls;
    // Enrolled before it is queued, so that its completion always finds it
    // there to withdraw.
    running.enroll(info_->running_entry, id);
    cmddistributor::CmdDistributor& queue = cmddistributor::CmdDistributor::instance();
    try {
      queue.enqueueWithFuture(request, Completion{info_}, vtutil::cmddistributor::dequeue_when_available,
                              cmddistributor::CompletionSite::host_thread_when_small);
    } catch (const std::exception& e) {
      running.withdraw(info_->running_entry);
      refuse_unqueued(e);
    } catch (...) {
      running.withdraw(info_->running_entry);
      if (info_->draft) info_->draft->call_not_queued();
      throw;
    }
    call_id_ = id;
    // A stop that began before the call was queued did not find it.
    if (running.stopping()) queue.cancel(id, true);
  }

 private:
  // The queue did not take the call (it is not running, for one): the HTTP
  // service answers unknown_error with the queue's reason, which is logged
  // as every refusal is.
  [[noreturn]] void refuse_unqueued(const std::exception& e) const {
    const orv::worker_protocol::error_code code = orv::worker_protocol::error_code::unknown_error();
    const std::string reason = reason_of(e);
    log_refusal({info_->request_number, component_name(info_->component), info_->function_name, code.name(), reason});
    auto refusal = boost::enable_error_info(boost::system::system_error(code));
    refusal << request_broker::error_reason(reason);
    orv::util::throw_at(refusal, call_not_queued);
  }

  // The body is all there and its call about to be queued: a copy of the
  // body for the record's tap, when it asked for one.
  void note_body_complete(RecordDraft& draft) {
    draft.body_complete();
    if (RequestTrace* const trace = draft.watched(); trace != nullptr && trace->body_wanted) {
      try {
        const auto bytes = info_->body.data();
        trace->body = CapturedBytes::copy_of(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
      } catch (...) {
        // Out of memory: the body is not kept.
      }
    }
    draft.call_queuing();
  }

  boost::shared_ptr<FEvalInfo> info_;
  bool started_ = false;  // I/O thread
  boost::optional<cmddistributor::InvocationIdentifier> call_id_;  // once queued; I/O thread
  std::size_t prepared_up_to_ = 0;  // body size the body's storage has room for; I/O thread
};

}  // namespace

boost::intrusive_ptr<request_broker::Request> make_cmd_distributor_request(
    const boost::shared_ptr<FEvalInfo>& info, const request_broker::response_handler_type& response_handler) {
  info->response_handler = response_handler;
  boost::intrusive_ptr<CmdDistributorRequest> request(new CmdDistributorRequest(info));
  if (info->body_size == 0) request->start_call();
  return request;
}

}  // namespace orv::in_veltra::detail
