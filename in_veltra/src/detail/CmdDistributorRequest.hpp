// The request object that carries one accepted call request: it collects
// the body, queues the call of "zorExecuteInVeltra" on the host command
// queue once the body is complete, and answers through the response
// handler exactly once when the call is over.
//
// Ownership: the request object is intrusively counted (the HTTP service
// holds it); it shares its FEvalInfo with the queued call. The response
// handler is kept in that FEvalInfo, which the queued call and its
// completion hold too, so releasing the request object does not stop the
// answer.
// Threads: the HTTP service's I/O thread calls the request; the host thread
// builds the arguments; the command queue runs the completion.
#pragma once

#include "cmddistributor/FEvalCmdRequest.hpp"
#include "detail/FEvalInfo.hpp"
#include "orv/master/request_broker/Request.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

namespace orv::in_veltra::detail {

// A new request object for `info`. When the announced body size is 0 the
// call is queued before this returns, since no body will follow.
// Throws: when the host command queue does not take the call (it is not
// running, for one), boost::system::system_error with unknown_error and
// the queue's reason attached (request_broker::error_reason), the refusal
// logged; the HTTP service answers it. The request's async_receive_body
// throws the same when the last bytes of the body start the call.
// std::bad_alloc.
boost::intrusive_ptr<orv::master::request_broker::Request> make_cmd_distributor_request(
    const boost::shared_ptr<FEvalInfo>& info,
    const orv::master::request_broker::response_handler_type& response_handler);

}  // namespace orv::in_veltra::detail
