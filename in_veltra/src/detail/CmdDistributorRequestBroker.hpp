// The request broker of one server start: the HTTP service asks it, for
// every call request, whether the component and function exist and which
// serializer reads the body, and gets a factory for the request object that
// runs the host call.
//
// Ownership: held by intrusive count (the HTTP service holds it while it
// runs); it shares the registry, the request-event signal (through its
// function), the stopping signal, the recorder and the local routes with
// the server, and each serializer with the requests that use it. A factory handed out does not refer to the
// broker: it holds its request's state, made when the request is accepted
// (the I/O service aside, which the server owns), and may be called after
// the broker is gone. A factory makes one request.
// Thread safety: start_request_impl may run on several threads at once;
// the request counter is the only mutable field and is atomic (the
// admission account is thread-safe itself, and admits atomically).
#pragma once

#include "detail/CallAdmission.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "detail/HttpServicePolicy.hpp"
#include "detail/InputBudgetSetting.hpp"
#include "detail/LocalRoutes.hpp"
#include "detail/RequestDiagnostics.hpp"
#include "detail/RequestRecorder.hpp"
#include "detail/RunningCalls.hpp"
#include "detail/ServerLifetime.hpp"
#include "detail/default_serializers.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orv::in_veltra {
struct FEvalInfo;
}

namespace orv::in_veltra::detail {

class CmdDistributorRequestBroker : public orv::master::request_broker::RequestBroker {
 public:
  // A broker with the library's serializers (default_serializers()).
  CmdDistributorRequestBroker(boost::asio::io_service& io_service,
                              boost::shared_ptr<ComponentRegistry> registry,
                              RequestEventFunction request_event,
                              boost::shared_ptr<StoppingSignal> stopping_signal);
  // A broker with the given serializers (tests use their own) whose
  // requests answer only while `server_lifetime` lasts (null: always),
  // are counted in `admission` (null: an account of its own with the
  // default bounds), read their inputs with the rule `input_budget` holds
  // when they are accepted (null: the default rule), whose local requests
  // go to `local_routes` (null: none is served) and whose records go to
  // `recorder` (null: none is made) as records of server run `run`.
  CmdDistributorRequestBroker(boost::asio::io_service& io_service,
                              boost::shared_ptr<ComponentRegistry> registry,
                              RequestEventFunction request_event,
                              boost::shared_ptr<StoppingSignal> stopping_signal, SerializerMap serializers,
                              boost::shared_ptr<ServerLifetime> server_lifetime = {},
                              boost::shared_ptr<CallAdmission> admission = {},
                              boost::shared_ptr<const InputBudgetSetting> input_budget = {},
                              std::shared_ptr<LocalRoutes> local_routes = {},
                              boost::shared_ptr<RequestRecorder> recorder = {}, std::uint64_t run = 0);

  // Checks the component and the function, admits the call into the
  // admission account (both bounds checked and taken in one step), numbers
  // the request, picks the serializer for `content_type` and calls
  // `handler` with success and the request factory. `work_id` is not used.
  // Each refusal but the busy one is logged at warning severity; each
  // carries its reason (request_broker::error_reason: the name received,
  // what is there instead, the bound).
  // Throws (with function, file and line of the throw attached):
  //   ComponentNotFound when no component is registered under `component`;
  //   boost::system::system_error work_type_error when the component does
  //     not offer `function`;
  //   boost::system::system_error payload_too_large when the body is
  //     larger than the whole bound on body bytes;
  //   boost::system::system_error service_busy when the call would pass a
  //     bound of the account now (none of these consumes a request number);
  //   boost::system::system_error unknown_error when no serializer reads
  //     `content_type` (the number taken is not given back);
  //   boost::bad_function_call for an empty handler.
  void start_request_impl(const fl::ustring& component, const std::string& function,
                          const orv::service::work_id_type& work_id, std::size_t length,
                          const std::string& content_type,
                          const orv::master::request_broker::request_handler_type& handler) override;

  // Before the body is read: refuses a call that can never be served with
  // the exceptions of start_request_impl (no such component or function, a
  // body larger than the whole bound on body bytes; logged), else tells
  // why a body of `body_bytes` would pass a bound of the admission account
  // now; empty when it fits. Takes nothing: start_request_impl admits.
  boost::optional<std::string> get_busy_reason(const std::string& component, const std::string& function,
                                               std::size_t body_bytes) const override;

  // The library's body limit (http_limits::max_request_body_bytes), not the
  // framework's: larger bodies are answered 413 before they are read.
  std::size_t get_request_size_limit() const override { return http_limits::max_request_body_bytes; }

  // start_request_impl for a component named in UTF-8, returning the
  // request's number (the local routes' replays start requests so). A
  // replay's record shares `kept_body`, the body the history keeps, rather
  // than copying it (null: a request of its own).
  std::uint64_t start_numbered_request(const std::string& component, const std::string& function,
                                       std::size_t length, const std::string& content_type,
                                       const orv::master::request_broker::request_handler_type& handler,
                                       const CapturedBytes* kept_body = nullptr);

  ~CmdDistributorRequestBroker() override;

  // The server's local routes (LocalRoutes), if it has any.
  bool takes_local_request(std::string_view method, std::string_view target) const override;
  void serve_local_request(
      const boost::intrusive_ptr<orv::master::request_broker::LocalExchange>& exchange) override;

  // Whether the recorder wants records; the record of an exchange that got
  // no request object (sent through a post to the I/O service).
  bool records_wanted() const override;
  void exchange_ended(orv::master::request_broker::ExchangeRecord&& record) override;

  // The line that names the content types the serializers read.
  std::string get_served_requests_text() const override;

 private:
  // Logs `refusal` (its record comes from what the HTTP service reports).
  void note_refusal(const RefusedRequest& refusal) const;
  // The registered component that offers `function`; throws (and notes)
  // ComponentNotFound or work_type_error otherwise.
  FoundComponent find_call(const std::string& component, const std::string& function) const;
  // Notes and throws payload_too_large with `reason`.
  [[noreturn]] void refuse_body(const std::string& component, const std::string& function,
                                const std::string& reason) const;
  // Gives `info` its record's draft, for a request accepted while records
  // are wanted, and tells the tap; a replay's record shares `kept_body`.
  void begin_record(FEvalInfo& info, const std::string& content_type, std::size_t length,
                    const CapturedBytes* kept_body);

  boost::asio::io_service& io_service_;
  const boost::shared_ptr<ComponentRegistry> registry_;
  const RequestEventFunction request_event_;
  std::atomic<std::uint64_t> request_counter_{0};
  const boost::shared_ptr<StoppingSignal> stopping_signal_;
  const SerializerMap serializers_;
  const boost::shared_ptr<ServerLifetime> server_lifetime_;
  const boost::shared_ptr<const InputBudgetSetting> input_budget_;
  const std::string served_requests_text_;
  const boost::shared_ptr<CallAdmission> admission_;
  const std::shared_ptr<LocalRoutes> local_routes_;
  const boost::shared_ptr<RequestRecorder> recorder_;
  const std::uint64_t run_;
  // The calls of this broker's requests that a stop cancels.
  const boost::shared_ptr<RunningCalls> running_calls_;
};

}  // namespace orv::in_veltra::detail
