// One request that the inspector watches: its record, and the pieces that
// feed it. The request's factory is wrapped so that the request tells the
// record its body (InspectingRequest) and its answer (a wrapped response
// handler), and its request-event function names this as the observer, so
// that the host's start and done events reach the record directly, with
// no lookup and no copy of the arrays.
//
// Ownership: shared by the history (through the record), the wrapped
// factory, response handler and request; the event function refers to it
// weakly, and it refers to the inspector weakly (the inspector holds the
// history, which holds this): a request that outlives its server tells
// nobody.
// Thread safety: the record is the request's own until answered, then
// guarded by the history's mutex (see RequestHistory); the factory and
// response handler are used by the threads the framework and the request
// use, one at a time.
#pragma once

#include "detail/EventSignals.hpp"
#include "detail/RequestHistory.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace orv::in_veltra::detail {

class Inspector;

class WatchedRequest : public RequestObserver, public std::enable_shared_from_this<WatchedRequest> {
 public:
  explicit WatchedRequest(std::weak_ptr<Inspector> inspector) : inspector_(std::move(inspector)) {}

  RequestRecord record;

  // A handle on `record` that keeps this alive.
  std::shared_ptr<RequestRecord> record_handle() { return std::shared_ptr<RequestRecord>(shared_from_this(), &record); }

  // `factory`, whose request and answer this watches.
  orv::master::request_broker::request_factory_type wrap(orv::master::request_broker::request_factory_type factory);
  // `events` (the server's emitter) with this as its observer; `events`
  // itself when it is another function.
  RequestEventFunction event_function(const RequestEventFunction& events);

  // The body is complete (copied, when the history keeps it).
  void body_complete(CapturedBytes body);

  bool observing() const noexcept override { return true; }
  void on_request_event(const RequestEvent& event) noexcept override;

 private:
  const std::weak_ptr<Inspector> inspector_;
  orv::master::request_broker::request_factory_type factory_;   // until the framework calls it
  orv::master::request_broker::response_handler_type respond_;  // until the request is answered
};

}  // namespace orv::in_veltra::detail
