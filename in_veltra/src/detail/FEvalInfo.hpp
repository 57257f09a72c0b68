// The shared state of one accepted call request, from the moment the
// broker's factory makes it until the answer has been handed to the HTTP
// service and the request-done event has been announced.
//
// Ownership: held by shared pointer by the request object, the queued host
// call (as its input data), the call's completion and the response
// callback; it lives as long as the longest of them.
// Threads: the HTTP service's I/O thread appends to `body` and starts the
// call; the host thread reads `body` and writes `context` while it builds
// the arguments; the completion reads `context` afterwards (ordered by the
// command queue). `connection_promise` carries the stop connection from the
// starting thread to the completion; `cancelled_by_client` is atomic. The
// other fields do not change after construction.
#pragma once

#include "detail/CallAdmission.hpp"
#include "detail/EventSignals.hpp"
#include "detail/LargeBlockAllocator.hpp"
#include "detail/ServerLifetime.hpp"
#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/ComponentEntry.hpp"
#include "orv/in_veltra/InputBudgetRule.hpp"
#include "orv/plugins/api/FEvalSerializer.hpp"
#include "orv/plugins/api/FEvalSerializerContext.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/optional/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>

namespace orv::in_veltra {

struct FEvalInfo {
  FEvalInfo(boost::asio::io_service& io_service, ComponentEntry component, ComponentDefinition definition,
            std::string function_name, std::size_t body_size, std::uint64_t request_number,
            boost::shared_ptr<orv::plugins::api::FEvalSerializer> serializer,
            detail::RequestEventFunction event_function,
            boost::shared_ptr<detail::StoppingSignal> stopping_signal,
            boost::shared_ptr<detail::ServerLifetime> server_lifetime = {},
            detail::CallAdmission::Ticket admission = {})
      : io_service(io_service),
        component(std::move(component)),
        definition(std::move(definition)),
        function_name(std::move(function_name)),
        body_size(body_size),
        request_number(request_number),
        serializer(std::move(serializer)),
        event_function(std::move(event_function)),
        stopping_signal(std::move(stopping_signal)),
        server_lifetime(std::move(server_lifetime)),
        admission(std::move(admission)) {}
  FEvalInfo(const FEvalInfo&) = delete;
  FEvalInfo& operator=(const FEvalInfo&) = delete;
  // The request is over when its last holder lets go: after a large one
  // the memory freed goes back to the system.
  ~FEvalInfo() {
    if (input_bytes >= large_request_bytes) detail::release_free_memory();
  }

  // What the inputs of a request took (input_bytes) from which on its end
  // gives the freed memory back.
  static constexpr std::size_t large_request_bytes = std::size_t{16} << 20;

  // The server's I/O service; the HTTP service's I/O thread runs it.
  boost::asio::io_service& io_service;
  // The component that serves the request.
  const ComponentEntry component;
  // The definition as it was when the request was accepted.
  const ComponentDefinition definition;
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
  // initial capacity), in storage that suits large bodies.
  boost::asio::basic_streambuf<detail::LargeBlockAllocator<char>> body;
  // Fires when the server begins to stop.
  const boost::shared_ptr<detail::StoppingSignal> stopping_signal;
  // Set once by the thread that queued the call: the connection of its
  // cancel action to the stopping signal (none when the signal had already
  // fired), or the failure that kept it from being made.
  std::promise<boost::optional<boost::signals2::connection>> connection_promise;
  // Whether the server still exists; answers are given only while it does.
  // Null: the io_service outlives the request in any case.
  const boost::shared_ptr<detail::ServerLifetime> server_lifetime;
  // What the serializer's reading produced; empty until then.
  boost::shared_ptr<orv::plugins::api::FEvalSerializerContext> context;
  // Counts the request among the calls the server holds while it lives.
  const detail::CallAdmission::Ticket admission;
  // Set on the I/O thread when the client went away before its answer and
  // the call was cancelled for it; read by the completion.
  std::atomic<bool> cancelled_by_client{false};
  // The rule of the memory the reading of the inputs may take; set by the
  // factory before the call is queued.
  InputBudgetRule input_budget;
  // What reading the inputs took of their budget, and the body's size; set
  // by the input adapter.
  std::size_t input_bytes = 0;
};

}  // namespace orv::in_veltra
