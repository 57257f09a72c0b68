// One request that the inspector watches: its record, and the pieces that
// feed it. The request's factory is wrapped so that the request tells the
// record its body (InspectingRequest) and its answer (a wrapped response
// handler), and its request-event function names this as the observer, so
// that the host's start and done events reach the record directly, with
// no lookup and no copy of the arrays. Each step goes straight to the
// history (see RequestHistory for what it costs); events for the pages are
// made only while a page is connected.
//
// Ownership: shared by the wrapped factory, response handler and request;
// the event function refers to it weakly. It holds the inspector's core
// (the history and the streams), not the inspector: a request that
// outlives its server reports into a history that nobody reads.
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
#include <string_view>

namespace orv::in_veltra::detail {

struct InspectorCore;

class WatchedRequest : public RequestObserver, public std::enable_shared_from_this<WatchedRequest> {
 public:
  explicit WatchedRequest(std::shared_ptr<InspectorCore> core) : core_(std::move(core)) {}
  WatchedRequest(const WatchedRequest&) = delete;
  WatchedRequest& operator=(const WatchedRequest&) = delete;
  // A request that ends unanswered is no longer in flight.
  ~WatchedRequest() override;

  RequestRecord record;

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
  void answered(const boost::system::error_code& ec,
                const boost::intrusive_ptr<orv::master::request_broker::Response>& response) noexcept;
  // Sends the record to the pages as an event of `type`, if any is
  // connected.
  void publish(std::string_view type);

  const std::shared_ptr<InspectorCore> core_;
  orv::master::request_broker::request_factory_type factory_;   // until the framework calls it
  orv::master::request_broker::response_handler_type respond_;  // until the request is answered
};

}  // namespace orv::in_veltra::detail
