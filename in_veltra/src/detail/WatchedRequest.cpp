#include "detail/WatchedRequest.hpp"

#include "detail/InspectingRequest.hpp"
#include "detail/Inspector.hpp"

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;

WatchedRequest::~WatchedRequest() { core_->history.dropped(record); }

request_broker::request_factory_type WatchedRequest::wrap(request_broker::request_factory_type factory) {
  // The framework copies the factory and the response handler: each holds
  // only the one shared handle, which fits in the function itself. (The
  // factory holds the request's event function, which refers to this
  // weakly.)
  factory_ = std::move(factory);
  return [self = shared_from_this()](const request_broker::response_handler_type& respond) {
    self->respond_ = respond;
    // An empty body is complete before the request exists; the call then
    // starts inside the factory.
    if (self->record.body_bytes == 0) self->body_complete({});
    const request_broker::request_factory_type factory = std::move(self->factory_);
    boost::intrusive_ptr<request_broker::Request> request =
        factory([self](const boost::system::error_code& ec,
                       const boost::intrusive_ptr<request_broker::Response>& response) {
          // The answer goes out first; the inspector notes it after.
          const request_broker::response_handler_type respond = std::move(self->respond_);
          respond(ec, response);
          self->answered(ec, response);
        });
    if (!request) return request;
    return boost::intrusive_ptr<request_broker::Request>(new InspectingRequest(std::move(request), self));
  };
}

RequestEventFunction WatchedRequest::event_function(const RequestEventFunction& events) {
  const RequestEventEmitter* emitter = events.target<RequestEventEmitter>();
  if (emitter == nullptr) return events;
  return ObservedRequestEmitter{*emitter, shared_from_this()};
}

void WatchedRequest::body_complete(CapturedBytes body) { core_->history.body_complete(record, std::move(body)); }

void WatchedRequest::answered(const boost::system::error_code& ec,
                              const boost::intrusive_ptr<request_broker::Response>& response) noexcept {
  try {
    if (core_->history.answered(record, ec, response)) publish("done");
  } catch (...) {
    // Out of memory: the inspector misses the answer; it has gone out.
  }
}

void WatchedRequest::on_request_event(const RequestEvent& event) noexcept {
  try {
    if (const auto* start = boost::get<RequestStartInfo>(&event)) {
      core_->history.started(record, start->nargout, start->inputs);
      publish("start");
      return;
    }
    const auto& done = boost::get<RequestDoneInfo>(event);
    if (core_->history.done(record, done.outputs, done.error)) publish("done");
  } catch (...) {
    // Out of memory: the inspector misses this event; the request goes on.
  }
}

void WatchedRequest::publish(std::string_view type) {
  if (core_->streams.count() == 0) return;
  if (const auto inspector = core_->inspector.lock()) inspector->publish_record(type, record);
}

}  // namespace orv::in_veltra::detail
