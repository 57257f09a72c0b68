// The shared state of one accepted call request, from the moment the
// broker's factory makes it until the answer has been handed to the HTTP
// service and the request-done event has been announced.
//
// Ownership: held by shared pointer by the request object, the queued host
// call (as its input data), the call's completion and the response
// callback; it lives as long as the longest of them.
// Threads: the HTTP service's I/O thread appends to `body`, sets
// `response_handler` and starts the call; the host thread reads `body` and
// writes `context` while it builds the arguments; the completion reads
// `context` and `response_handler` afterwards (ordered by the command
// queue). `running_entry` is guarded by its RunningCalls; `answered` is
// atomic; `draft` is filled by each thread in turn (see RecordDraft). The
// other fields do not change after construction.
#pragma once

#include "detail/CallAdmission.hpp"
#include "detail/EventSignals.hpp"
#include "detail/LargeBlockAllocator.hpp"
#include "detail/RecordDraft.hpp"
#include "detail/RunningCalls.hpp"
#include "detail/ServerLifetime.hpp"
#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/ComponentEntry.hpp"
#include "orv/in_veltra/InputBudgetRule.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"
#include "orv/plugins/api/FEvalSerializer.hpp"
#include "orv/plugins/api/FEvalSerializerContext.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace orv::in_veltra {

struct FEvalInfo {
  // `running_calls` null: a list of the request's own, attached to
  // `stopping_signal`.
  FEvalInfo(boost::asio::io_service& io_service, ComponentEntry component,
            boost::shared_ptr<const ComponentDefinition> definition, std::string function_name,
            std::size_t body_size, std::uint64_t request_number,
            boost::shared_ptr<orv::plugins::api::FEvalSerializer> serializer,
            detail::RequestEventFunction event_function,
            boost::shared_ptr<detail::StoppingSignal> stopping_signal,
            boost::shared_ptr<detail::ServerLifetime> server_lifetime = {},
            detail::CallAdmission::Ticket admission = {},
            boost::shared_ptr<detail::RunningCalls> running_calls = {})
      : io_service(io_service),
        component(std::move(component)),
        definition(std::move(definition)),
        function_name(std::move(function_name)),
        body_size(body_size),
        request_number(request_number),
        serializer(std::move(serializer)),
        event_function(std::move(event_function)),
        stopping_signal(std::move(stopping_signal)),
        running_calls(running_calls ? std::move(running_calls)
                                    : detail::RunningCalls::attached_to(*this->stopping_signal)),
        server_lifetime(std::move(server_lifetime)),
        admission(std::move(admission)) {}
  // The same with a definition of its own.
  FEvalInfo(boost::asio::io_service& io_service, ComponentEntry component, ComponentDefinition definition,
            std::string function_name, std::size_t body_size, std::uint64_t request_number,
            boost::shared_ptr<orv::plugins::api::FEvalSerializer> serializer,
            detail::RequestEventFunction event_function,
            boost::shared_ptr<detail::StoppingSignal> stopping_signal,
            boost::shared_ptr<detail::ServerLifetime> server_lifetime = {})
      : FEvalInfo(io_service, std::move(component), boost::make_shared<const ComponentDefinition>(std::move(definition)),
                  std::move(function_name), body_size, request_number, std::move(serializer),
                  std::move(event_function), std::move(stopping_signal), std::move(server_lifetime)) {}
  FEvalInfo(const FEvalInfo&) = delete;
  FEvalInfo& operator=(const FEvalInfo&) = delete;
  // The request is over when its last holder lets go: after a large one
  // the memory freed goes back to the system.
  ~FEvalInfo() {
    running_calls->withdraw(running_entry);
    if (input_bytes >= large_request_bytes) detail::release_free_memory();
  }

  // What the inputs of a request took (input_bytes) from which on its end
  // gives the freed memory back.
  static constexpr std::size_t large_request_bytes = std::size_t{16} << 20;

  // The server's I/O service; the HTTP service's I/O thread runs it.
  boost::asio::io_service& io_service;
  // The component that serves the request.
  const ComponentEntry component;
  // The definition as it was when the request was accepted (the
  // registration's snapshot, shared, never changed).
  const boost::shared_ptr<const ComponentDefinition> definition;
  // The component function to call.
  const std::string function_name;
  // The body size announced by the HTTP service, in bytes.
  const std::size_t body_size;
  // The broker's number of the request.
  const std::uint64_t request_number;
  const boost::shared_ptr<orv::plugins::api::FEvalSerializer> serializer;
  // Announces the request's start and done events to the listeners.
  const detail::RequestEventFunction event_function;
  // The bytes of the body received so far (no maximum size, 128 bytes of
  // initial capacity, in body_first_block: a small body takes no
  // allocation), in storage that suits large bodies.
  detail::FirstBlock body_first_block;
  boost::asio::basic_streambuf<detail::FirstBlockAllocator<char>> body{
      std::numeric_limits<std::size_t>::max(), detail::FirstBlockAllocator<char>(body_first_block)};
  // Fires when the server begins to stop.
  const boost::shared_ptr<detail::StoppingSignal> stopping_signal;
  // The calls a stop cancels; the request's call is enrolled in
  // `running_entry` from just before it is queued until its completion.
  const boost::shared_ptr<detail::RunningCalls> running_calls;
  detail::RunningCalls::Entry running_entry;
  // Whether the server still exists; answers are given only while it does.
  // Null: the io_service outlives the request in any case.
  const boost::shared_ptr<detail::ServerLifetime> server_lifetime;
  // What the serializer's reading produced; empty until then.
  boost::shared_ptr<orv::plugins::api::FEvalSerializerContext> context;
  // Counts the request among the calls the server holds while it lives.
  const detail::CallAdmission::Ticket admission;
  // Where the answer goes; set once, before the call is queued.
  orv::master::request_broker::response_handler_type response_handler;
  // Set by the first answer; later ones are dropped.
  std::atomic<bool> answered{false};
  // The request's record while it runs; made by the factory only while
  // records are wanted.
  std::unique_ptr<detail::RecordDraft> draft;
  // The rule of the memory the reading of the inputs may take; set by the
  // factory before the call is queued.
  InputBudgetRule input_budget;
  // What reading the inputs took of their budget, and the body's size; set
  // by the input adapter.
  std::size_t input_bytes = 0;
};

}  // namespace orv::in_veltra
