/*
 * Decides whether a call request may run and, if it may, hands the HTTP service a factory for its
 * request object. get_busy_reason can test a request beforehand without reserving anything;
 * start_request_impl then passes through start_numbered_request, which finds the component and
 * function, takes an admission ticket, takes a number, builds the FEvalInfo and calls the handler.
 * Replays from the local routes enter at start_numbered_request, so they meet the same checks.
 * Refusals leave as exceptions that carry their reason text. Exchanges that got no request object
 * are recorded separately, by exchange_ended.
 */
#include "detail/CmdDistributorRequestBroker.hpp"

#include "detail/CmdDistributorRequest.hpp"
#include "detail/ComponentEntryImpl.hpp"
#include "detail/FEvalInfo.hpp"
#include "detail/RequestDiagnostics.hpp"
#include "orv/i18n/ustring.hpp"
#include "orv/master/request_broker/ComponentNotFound.hpp"
#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/util/exception/throw_at.hpp"
#include "orv/util/text/quoted.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/asio/post.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <variant>
#include <vector>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;
namespace text = orv::util::text;
using orv::worker_protocol::error_code;
using orv::util::ThrowLocation;

// Where start_request_impl's refusals report that they were thrown.
constexpr ThrowLocation component_not_registered{"start_request_impl", "detail/CmdDistributorRequestBroker", 77};
constexpr ThrowLocation function_not_offered{"start_request_impl", "detail/CmdDistributorRequestBroker", 86};
constexpr ThrowLocation content_type_not_served{"start_request_impl", "detail/CmdDistributorRequestBroker", 100};
// Used by refuse_body, which get_busy_reason reaches too, so an early refusal and one at the start
// of the request report the same place.
constexpr ThrowLocation body_never_fits{"start_request_impl", "detail/CmdDistributorRequestBroker", 91};
constexpr ThrowLocation server_busy{"start_request_impl", "detail/CmdDistributorRequestBroker", 93};

namespace {

// Throws `e` from `where`, with `reason` attached for the answer's body
// and, when it has one, the request's `number` for its record.
template <class E>
[[noreturn]] void refuse(const E& e, const ThrowLocation& where, const std::string& reason,
                         boost::optional<std::uint64_t> number = boost::none) {
  // enable_error_info yields a copy that is both an E and a boost::exception, so code that catches
  // E still matches while the reason and the number travel with it.
  auto with_reason = boost::enable_error_info(e);
  with_reason << request_broker::error_reason(reason);
  if (number) with_reason << request_broker::request_number(*number);
  orv::util::throw_at(with_reason, where);
}

// The line that says which content types the serializers read.
std::string content_types_line(const SerializerMap& serializers) {
  std::vector<std::string> types;
  for (const auto& entry : serializers) types.push_back(text::quoted(entry.first));
  // Sorted so that the text does not depend on the order in which the map is walked.
  std::sort(types.begin(), types.end());
  std::string line = "Request bodies are read as Content-Type ";
  for (std::size_t i = 0; i < types.size(); ++i) {
    // With three types, i = 0 adds no separator, i = 1 adds ", " and i = 2, where i + 1 equals 3,
    // adds " or ", which gives "a, b or c". A single type stands alone.
    if (i > 0) line += i + 1 == types.size() ? " or " : ", ";
    line += types[i];
  }
  return line + ", written exactly so (no parameters, same case).\n";
}

// Why `content_type` has no serializer, and which content types do.
std::string content_type_reason(const std::string& content_type, const SerializerMap& serializers,
                                const std::string& served) {
  // Without any content type there is nothing to compare, so only the served types are named.
  if (content_type.empty()) return "The request has no Content-Type.\n" + served;
  std::string reason = "The Content-Type " + text::quoted(content_type) + " is not read here.\n";
  // Only the media type, in lower case: what a client may have meant.
  std::string media_type = content_type.substr(0, content_type.find(';'));
  while (!media_type.empty() && (media_type.back() == ' ' || media_type.back() == '\t')) media_type.pop_back();
  // "Application/JSON ; charset=utf-8" is cut at the semicolon, loses its trailing blank and
  // becomes "application/json". The cast to unsigned char is needed because std::tolower is
  // undefined for negative values, which bytes above 127 have where char is signed.
  for (char& c : media_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The caller comes here only after the lookup of the whole content_type failed, so a hit for
  // media_type means that the two differ in case, parameters or trailing blanks, and the hint is
  // worth giving.
  if (serializers.count(media_type) != 0) {
    reason += "Content types are compared as whole texts: " + text::quoted(content_type) + " is not " +
              text::quoted(media_type) + ".\n";
  }
  return reason + served;
}

// Which functions `component` offers.
std::string functions_reason(const std::string& component, const std::string& function,
                             const std::vector<std::string>& functions) {
  // Sorted in a copy, because the list belongs to a definition snapshot that other requests may
  // share. A component without functions is reported as offering "nothing".
  std::vector<std::string> names = functions;
  std::sort(names.begin(), names.end());
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return "The component " + text::quoted(component) + " does not offer the function " + text::quoted(function) +
         ".\nIt offers: " + text::bounded(list.empty() ? "nothing" : list, 1024) + ".\n";
}

}  // namespace

// Leaves the remaining arguments at their defaults: no server lifetime, a CallAdmission of its
// own, no input budget, no local routes, no recorder and run 0.
CmdDistributorRequestBroker::CmdDistributorRequestBroker(boost::asio::io_service& io_service,
                                                         boost::shared_ptr<ComponentRegistry> registry,
                                                         RequestEventFunction request_event,
                                                         boost::shared_ptr<StoppingSignal> stopping_signal)
    : CmdDistributorRequestBroker(io_service, std::move(registry), std::move(request_event),
                                  std::move(stopping_signal), default_serializers()) {}

// The initializers rely on the order in which the header declares the fields:
// served_requests_text_ is built from serializers_ and running_calls_ from stopping_signal_, since
// the parameters have been moved from by then. Declaring either source later would read an
// unconstructed field. stopping_signal must not be null, because it is dereferenced here.
CmdDistributorRequestBroker::CmdDistributorRequestBroker(boost::asio::io_service& io_service,
                                                         boost::shared_ptr<ComponentRegistry> registry,
                                                         RequestEventFunction request_event,
                                                         boost::shared_ptr<StoppingSignal> stopping_signal,
                                                         SerializerMap serializers,
                                                         boost::shared_ptr<ServerLifetime> server_lifetime,
                                                         boost::shared_ptr<CallAdmission> admission,
                                                         boost::shared_ptr<const InputBudgetSetting> input_budget,
                                                         std::shared_ptr<LocalRoutes> local_routes,
                                                         boost::shared_ptr<RequestRecorder> recorder, std::uint64_t run)
    : io_service_(io_service),
      registry_(std::move(registry)),
      request_event_(std::move(request_event)),
      stopping_signal_(std::move(stopping_signal)),
      serializers_(std::move(serializers)),
      server_lifetime_(std::move(server_lifetime)),
      input_budget_(std::move(input_budget)),
      served_requests_text_(content_types_line(serializers_)),
      admission_(admission ? std::move(admission) : boost::make_shared<CallAdmission>()),
      local_routes_(std::move(local_routes)),
      recorder_(std::move(recorder)),
      run_(run),
      running_calls_(RunningCalls::attached_to(*stopping_signal_)) {}

CmdDistributorRequestBroker::~CmdDistributorRequestBroker() = default;

boost::optional<std::string> CmdDistributorRequestBroker::get_busy_reason(const std::string& component,
                                                                          const std::string& function,
                                                                          std::size_t body_bytes) const {
  // Called for its exceptions alone; the component found is dropped, and start_numbered_request
  // looks it up again.
  find_call(component, function);
  // A body that can never fit is thrown as a lasting refusal, while a bound that is only reached
  // at the moment comes back as text. The text is a snapshot: other requests may take or free the
  // room before this one is admitted.
  if (const boost::optional<CallAdmission::Refusal> refusal = admission_->never_fits(body_bytes)) {
    refuse_body(component, function, refusal->reason);
  }
  return admission_->busy_reason(body_bytes);
}

void CmdDistributorRequestBroker::note_refusal(const RefusedRequest& refusal) const {
  // Its record is made from what the HTTP service reports of the exchange.
  log_refusal(refusal);
}

FoundComponent CmdDistributorRequestBroker::find_call(const std::string& component_name,
                                                      const std::string& function) const {
  // The result holds the entry and a definition snapshot together, so an update or removal of the
  // component after this line does not change what this request sees.
  boost::optional<FoundComponent> found = find_component(*registry_, component_name);
  if (!found) {
    const std::string reason = "No component " + text::quoted(component_name) + " is registered on this server.\n";
    note_refusal({boost::none, component_name, function,
                  request_broker::error_code::component_not_found().name(), reason});
    refuse(request_broker::ComponentNotFound(), component_not_registered, reason);
  }
  const std::vector<std::string>& functions = found->definition->functions;
  // Names are compared as whole strings with their case, so "Run" does not match an offered "run".
  if (std::find(functions.begin(), functions.end(), function) == functions.end()) {
    const std::string reason = functions_reason(component_name, function, functions);
    note_refusal({boost::none, component_name, function, error_code::work_type_error().name(), reason});
    refuse(boost::system::system_error(error_code::work_type_error()), function_not_offered, reason);
  }
  // The move is written out because *found is not a local variable that a return would move by
  // itself; without it both shared pointers would be copied.
  return std::move(*found);
}

void CmdDistributorRequestBroker::refuse_body(const std::string& component, const std::string& function,
                                              const std::string& reason) const {
  // The admission account's reason gets its line end here; the other logged reasons are built with
  // theirs.
  const std::string line = reason + "\n";
  note_refusal({boost::none, component, function, request_broker::error_code::payload_too_large().name(), line});
  refuse(boost::system::system_error(request_broker::error_code::payload_too_large()), body_never_fits, line);
}

void CmdDistributorRequestBroker::start_request_impl(const fl::ustring& component, const std::string& function,
                                                     const orv::service::work_id_type& /*work_id*/,
                                                     std::size_t length, const std::string& content_type,
                                                     const request_broker::request_handler_type& handler) {
  // The number returned is dropped, as this interface has no place for it.
  start_numbered_request(orv::i18n::ustring_to_utf8(component), function, length, content_type, handler);
}

std::uint64_t CmdDistributorRequestBroker::start_numbered_request(const std::string& component_name,
                                                                  const std::string& function, std::size_t length,
                                                                  const std::string& content_type,
                                                                  const request_broker::request_handler_type& handler,
                                                                  const CapturedBytes* kept_body) {
  FoundComponent found = find_call(component_name, function);

  // The call is admitted (both bounds checked and taken in one step with
  // every other admission) before it is numbered, so that a busy refusal
  // takes no number; one without a serializer is numbered and refused.
  const auto serializer = serializers_.find(content_type);
  // Stays default-constructed when no serializer was found, so a request about to be refused for
  // its content type takes nothing from the account.
  CallAdmission::Ticket ticket;
  if (serializer != serializers_.end()) {
    std::variant<CallAdmission::Ticket, CallAdmission::Refusal> admitted = CallAdmission::admit(admission_, length);
    if (auto* refusal = std::get_if<CallAdmission::Refusal>(&admitted)) {
      // refuse_body does not return, so the busy refusal below is reached only by calls that might
      // fit later.
      if (refusal->never_fits) refuse_body(component_name, function, refusal->reason);
      // Busy is not logged: a flood would fill the log; the client is told.
      refuse(boost::system::system_error(request_broker::error_code::service_busy()), server_busy, refusal->reason);
    }
    ticket = std::move(std::get<CallAdmission::Ticket>(admitted));
  }

  // fetch_add returns the value before the addition, so numbers start at 0. If the first request
  // is accepted it gets 0, one with an unread content type then gets 1 and is refused, and the
  // next accepted one gets 2.
  const std::uint64_t request_number = request_counter_.fetch_add(1);

  if (serializer == serializers_.end()) {
    const std::string reason = content_type_reason(content_type, serializers_, served_requests_text_);
    note_refusal({request_number, component_name, function, error_code::unknown_error().name(), reason});
    refuse(boost::system::system_error(error_code::unknown_error()), content_type_not_served, reason,
           request_number);
  }

  // The request's state holds what the request needs (the definition's
  // shared snapshot, the broker's request-event function and stopping
  // signal included), so the factory, which holds only that, stays usable on
  // its own and is copied without an allocation.
  auto info = boost::make_shared<FEvalInfo>(io_service_, std::move(found.entry), std::move(found.definition),
                                            function, length, request_number, serializer->second, request_event_,
                                            stopping_signal_, server_lifetime_, std::move(ticket), running_calls_);
  if (input_budget_) info->input_budget = input_budget_->get();
  // The input budget and the draft must be in place before the handler runs: it may call the
  // factory at once, and with a length of 0 the factory queues the call before it returns.
  if (recorder_ && recorder_->wanted()) begin_record(*info, content_type, length, kept_body);
  request_broker::request_factory_type factory =
      [info = std::move(info)](const request_broker::response_handler_type& response_handler) {
        return make_cmd_distributor_request(info, response_handler);
      };
  // Runs the handler on this thread before the number is returned, so a caller learns the number
  // only after the handler is done, when the call may already be queued. What the handler throws
  // passes through to the caller.
  handler(boost::system::error_code(), factory);
  return request_number;
}

void CmdDistributorRequestBroker::begin_record(FEvalInfo& info, const std::string& content_type,
                                               std::size_t length, const CapturedBytes* kept_body) {
  // The component's name is read back through info, since the entry that was found has been moved
  // into it.
  info.draft = std::make_unique<RecordDraft>(recorder_, run_, info.request_number,
                                             ComponentEntryImpl::of(info.component)->name(), info.function_name,
                                             content_type, length);
  RecordDraft& draft = *info.draft;
  // Without a tap that wants records the draft is still made, but no trace is watched.
  if (RecordTap* const tap = recorder_->tap(); tap != nullptr && tap->wants_records()) {
    const bool content = tap->wants_content();
    // The body is asked for only if the tap wants content at all and also wants a body of this
    // length.
    RequestTrace& trace = draft.watch(content, content && tap->wants_body(length));
    // A replay shares the body its history keeps instead of copying it.
    if (trace.body_wanted && kept_body != nullptr && kept_body->size == length) {
      // Taken only when its size equals the announced length. Clearing body_wanted marks the body
      // as already supplied; otherwise the flag stays set. Both happen before the tap is told, so
      // it sees the trace in its final state.
      trace.body = *kept_body;
      trace.body_wanted = false;
    }
    tap->accepted(trace);
  }
}

bool CmdDistributorRequestBroker::records_wanted() const { return recorder_ && recorder_->wanted(); }

void CmdDistributorRequestBroker::exchange_ended(request_broker::ExchangeRecord&& exchange) {
  if (!recorder_) return;
  auto trace = std::make_shared<RequestTrace>();
  RequestRecord& record = trace->record;
  record.run = run_;
  record.outcome = outcome_without_call(exchange);
  record.total = std::chrono::duration_cast<std::chrono::nanoseconds>(exchange.ended - exchange.first_byte);
  // No call ran, so the whole time from the first byte to the end counts as receiving.
  record.receiving = record.total;
  take_exchange(record, exchange);
  // Sent after the exchange has gone on, on the same thread.
  const auto post = [&] {
    // The posted work owns the recorder and the trace and does not use the broker, which may be
    // gone when it runs. Since trace is moved out, post may be run only once, and because it
    // captures by reference, only before this function returns.
    boost::asio::post(io_service_, [recorder = recorder_, trace = std::move(trace)] { recorder->emit(*trace); });
  };
  // The I/O service belongs to the server, so with a lifetime the post is made only while that
  // lasts, and the record is dropped otherwise.
  if (ServerLifetime* lifetime = recorder_->lifetime()) {
    lifetime->run_if_alive(post);
  } else {
    post();
  }
}

bool CmdDistributorRequestBroker::takes_local_request(std::string_view method, std::string_view target) const {
  return local_routes_ && local_routes_->takes(method, target);
}

void CmdDistributorRequestBroker::serve_local_request(
    const boost::intrusive_ptr<request_broker::LocalExchange>& exchange) {
  // Without routes the base class deals with the exchange.
  if (!local_routes_) {
    RequestBroker::serve_local_request(exchange);
    return;
  }
  // A replay's request holds no reference to the broker (see the factory),
  // so the starter may outlive this call.
  local_routes_->serve(exchange, [this](const std::string& component, const std::string& function, std::size_t length,
                                     const std::string& content_type,
                                     const request_broker::request_handler_type& handler,
                                     const CapturedBytes* kept_body) {
    // Passes kept_body on so that begin_record can share it, and gives the routes the number under
    // which the replay runs.
    return start_numbered_request(component, function, length, content_type, handler, kept_body);
  });
}

std::string CmdDistributorRequestBroker::get_served_requests_text() const { return served_requests_text_; }

}  // namespace orv::in_veltra::detail
