// The end of one queued call: once the command queue has its future
// ready, answers the request through its ResponseCallback exactly once and
// announces the done event.
// Threads: the command queue runs the completion.
#pragma once

#include "detail/FEvalInfo.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"

#include "cmddistributor/FEvalCmdRequest.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

namespace orv::in_veltra::detail {

// The completion of one queued call, run once by the command queue with the
// ready future. It holds only the request's FEvalInfo, so that the queue
// keeps it without an allocation of its own.
struct Completion {
  void operator()(cmddistributor::CallFuture<cmddistributor::HyArrayResult>& future) const;

  boost::shared_ptr<FEvalInfo> info;
};

// Runs the completion of a call of `info` with the ready `future`, as the
// command queue does once the call has ended: answers through
// `response_handler` exactly once and announces the done event. Exposed so
// that tests can hand it outcomes the host never produces.
// Throws: after answering unknown_error, any unexpected failure.
void complete_call(const boost::shared_ptr<FEvalInfo>& info,
                   const orv::master::request_broker::response_handler_type& response_handler,
                   cmddistributor::CallFuture<cmddistributor::HyArrayResult>& future);

}  // namespace orv::in_veltra::detail
