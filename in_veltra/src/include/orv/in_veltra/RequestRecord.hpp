// The record a record listener receives once per request the server's
// HTTP service took in, when the request is over: what was asked, what the
// client was sent, how long each step took and how the request ended. It
// joins what the HTTP service saw (the request line, the peer, the status,
// the sizes) with what the request path saw (the request's number, the
// host's error), so that nobody has to put the two together from the log.
//
// Every request gets one, refused ones too: those the HTTP service refuses
// itself (a path that is not a call path, another method, the Host check,
// sizes, framing, a busy server), those the broker refuses (an unknown
// component or function, a Content-Type no serializer reads) and those
// whose body cannot be read. Requests for the inspector's own pages get
// none; a replay of an earlier request gets one, as any call.
//
// A plain value: copy it freely. Subscribe with Server::listen_for_records.
#pragma once

#include "orv/in_veltra/Export.hpp"

#include <boost/function.hpp>
#include <boost/optional/optional.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace orv::in_veltra {

// How a request ended.
enum class RequestOutcome : int {
  // Answered 200 with the outputs of its host call (or, for a request that
  // no host call serves, such as a CORS preflight, a success answer).
  answered = 0,
  // Its host call ended with a host error (answered 200 with the error's
  // body; see host_error_identifier), or ended without outputs that could
  // be written (answered 500).
  failed = 1,
  // Answered with an error before its host function ran: a request the
  // HTTP service or the broker refused (error_code and reason say why),
  // or one whose body could not be read into the call's inputs.
  refused = 2,
  // Its client went away before it was answered (closed, reset or ended
  // its side of the connection, or was cut off for being too slow), and
  // the request was given up for it: before its call was queued, by taking
  // the call out of the host queue, or by asking the running call to stop.
  // A call that had run to its end before the client went keeps its own
  // outcome (status 0: nothing was sent).
  cancelled_for_client = 3,
  // The server's stop ended it: its call was taken out of the queue, or
  // asked to stop while it ran and ended with an error, or it was answered
  // 503 "service_stopping", or its connection was closed before it had an
  // answer.
  stopped = 4,
};

// "answered", "failed", "refused", "cancelled_for_client" or "stopped".
KYZOR_EXPORT const char* outcome_name(RequestOutcome outcome) noexcept;

struct KYZOR_EXPORT RequestRecord {
  // The server run the request came in: a number of the process, taken at
  // each start of any server (1 for the first), so that request 3 of one
  // run is told from request 3 of the next (numbers begin again at 0 at
  // every start).
  std::uint64_t run = 0;
  // The request's number, as in its RequestStartInfo and RequestDoneInfo;
  // none for a request refused before it was numbered (by the HTTP
  // service, or for an unknown component or function).
  boost::optional<std::uint64_t> request_id;
  // The component and function named by the call path, percent-decoded;
  // empty when the target is not a call path.
  std::string component;
  std::string function;
  // The request line's method and target as received (the target with its
  // query and escapes); empty when the request line could not be read.
  std::string method;
  std::string target;
  // The request's Content-Type header as received; empty when it had none.
  std::string content_type;
  // The client's end of the connection, "address:port" ("[v6]:port");
  // empty when not known (a replay from the inspector).
  std::string peer_address;
  // When the peer is a proxy named in KYZOR_TRUSTED_PROXIES: the client it
  // names (its X-Forwarded-For header) and its request id (X-Request-Id),
  // each at most 256 bytes; empty otherwise.
  std::string forwarded_for;
  std::string proxy_request_id;

  // The HTTP status of the answer made for the client; 0 when none was
  // made (the client went away first, or the stop closed its connection).
  unsigned status = 0;
  // For an error answer (status 400 and above): the code its body begins
  // with ("component_not_found", "invalid_json", "service_busy", ...), the
  // rest of its first line (the code's message: "the request does not
  // give the inputs") and the reason on the lines after it (what exactly
  // was wrong; may be empty). Empty for other answers.
  std::string error_code;
  std::string error_message;
  std::string reason;
  // For a call that ended with a host error: the error's identifier (""
  // when it has none) and message. None otherwise.
  boost::optional<std::string> host_error_identifier;
  std::string host_error_message;

  // What reading the request's body noted and went on (an output setting
  // it ignored), a line each; empty mostly. Also logged at warning
  // severity with the attribute "request_id".
  std::string notes;

  // The request body's size as announced (Content-Length, or as collected
  // when chunked) and the size of the answer's body; 0 when there was none.
  std::uint64_t body_bytes = 0;
  std::uint64_t answer_bytes = 0;

  // When the request's first byte came, by the system clock.
  std::chrono::system_clock::time_point received_at;
  // How long each step took; a step the request did not reach took 0.
  // receiving: from the first byte until the whole body was there (or the
  // request was refused or given up); waiting_for_host: from then until
  // the host began the call (reading the inputs); running: until the host
  // call ended; answering: until the answer was made for the client.
  // total: from the first byte until the answer was made, or the request
  // given up.
  std::chrono::nanoseconds receiving{0};
  std::chrono::nanoseconds waiting_for_host{0};
  std::chrono::nanoseconds running{0};
  std::chrono::nanoseconds answering{0};
  std::chrono::nanoseconds total{0};

  RequestOutcome outcome = RequestOutcome::answered;
};

// A record listener. It runs on one of the server's threads (the HTTP
// service's I/O thread or a thread of the host command queue), after the
// request's done event, and must be quick and safe to call there. What it
// throws is caught and logged (see Server::listen_for_records).
using RecordListener = boost::function<void(const RequestRecord&)>;

}  // namespace orv::in_veltra
