// make_http_service: the HTTP/1.1 server that carries call requests to a
// request broker. Built on Boost.Beast; all its work runs on the
// io_service of the given io_service_context, which its owner runs on one
// thread.
//
// What it serves:
//   POST /<component>/<function>  both segments percent-decoded (UTF-8; the
//       component reaches the broker as UTF-16). A bad percent escape, an
//       empty segment, or more or fewer than two segments answer 404. A
//       query string is ignored. Another method on such a path answers 405
//       with "Allow: POST" (and OPTIONS when CORS is on).
//   Any other path answers 404.
//   Requests that the broker takes for itself (takes_local_request; for
//   example its own pages) are served by the broker instead, through a
//   LocalExchange: see request_broker/LocalExchange.hpp.
//   Success is 200 with the request's Content-Type (application/octet-stream
//   when it had none) and the response body.
//   Failures answer a short text/plain body naming the error:
//     component_not_found, work_type_error                      404
//     invalid_json, invalid_message, no_nargout, no_rhs,
//     invalid_rhs                                               400
//     payload_too_large                                         413
//     service_busy (with "Retry-After: 1"; see below)           503
//     unknown_error, return_type_not_supported,
//     serialization_error, anything else                        500
//   The access predicate returning false answers 403; the readiness
//   predicate returning false answers 503.
//   The body's first line is "<code>: <message>" (statuses and first lines
//   are those of the production server); a reason that came with the code
//   (see request_broker/ErrorReason.hpp) follows on the next lines, cut at
//   4 KiB. The answers to a path that is not a call path and to another
//   method add what is served: "Calls are POST /<component>/<function>."
//   and the broker's get_served_requests_text(). A broker that names a
//   reason in get_busy_reason (a bound on the calls it holds) has the
//   request answered 503 "service_busy: <reason>" with "Retry-After: 1"
//   and "Kyzor-Retry-Safe: 1" (every service_busy answer has both, and no
//   other answer the second) before its body is read (a chunked body: as soon as what has arrived
//   passes it); so has a broker that refuses with service_busy and a
//   reason. What get_busy_reason throws instead (a request that can never
//   be served: no such component or function, a body that can never fit)
//   is answered with its code at the same moment, before any busy check.
//
// CORS: read once, when the service is made, from the environment's
//   cors_settings(). With allow_any_origin, every response carries
//   "Access-Control-Allow-Origin: *" and OPTIONS on a call path is a
//   preflight answered 204 with Allow-Methods "POST, OPTIONS", Allow-Headers
//   (the requested ones, else "Content-Type") and Max-Age. Otherwise no
//   CORS header is sent and OPTIONS answers 405.
//
// Where it listens: the settings' address (127.0.0.1 by default); an
//   address that does not parse fails make_http_service. The service runs
//   host functions for anyone who can reach it, without authentication.
//   The Host check (settings' check_host, on by default): requests whose
//   Host header names something other than localhost, 127.x.x.x or [::1]
//   (with or without a port) or one of the settings' allowed_hosts, or
//   that have no Host (HTTP/1.0), answer 403: this stops DNS-rebinding
//   attacks from web pages. The 403's reason line quotes the Host received
//   and says what is served (the settings' host_rule). Which address and
//   which hosts is the caller's policy; the service reads no environment
//   variable.
// Protocol limits (the settings' fields of orv/config/HttpSettings.hpp,
//   which gives their defaults; the caller sets them): header block
//   max_header_bytes (431), target max_target_bytes (414), body the
//   broker's get_request_size_limit() (413, sent before any body byte is
//   read), header_timeout to send a request's header block (also the idle
//   keep-alive time), body_timeout without body progress, write_timeout
//   without write progress, and, min_rate_grace after a header block, a
//   body or an answer began, an average of at least min_bytes_per_second
//   over it (else the connection is reset); stop_timeout after a stop
//   begins, open connections are closed.
//   Connections: max_connections, by default three quarters of the
//   process's descriptor limit, at most 65536; make_http_service first
//   raises the process's soft RLIMIT_NOFILE to its hard limit where the
//   system permits (only the soft limit, only upwards: a host that relies
//   on select() and descriptors below 1024 must lower it again or set
//   max_connections). At the limit a new connection takes the place of the
//   one furthest from completing a request: one idle for
//   idle_before_eviction or more with nothing waiting to be read (the
//   longest idle first), else the request or answer under way at the
//   lowest average rate (reset). A connection whose request is complete
//   and awaits its answer, or that has been idle for less than
//   idle_before_eviction, is never closed so: when only such are open, the
//   new connection waits to be taken in until one closes or may be closed.
//   Answers: the bytes of answers handed over and not yet written are
//   bounded (max_answer_bytes). At the bound, new call requests are
//   answered 503 "service_busy: ..." with "Retry-After: 1" before their
//   body is read, and connections whose answer has not moved for
//   idle_before_eviction are reset, the largest answer first, until the
//   bytes held are under the bound. A request is released as soon as its
//   answer is decided, so that what it holds (its body) does not wait for
//   the client to read the answer.
//   Malformed or ambiguous framing answers 400 (431, 414 or 413 for sizes)
//   with "Connection: close": among others a bad request line or header, a
//   bad chunk size, a Transfer-Encoding other than exactly "chunked" (also
//   twice), chunked in HTTP/1.0, Content-Length together with
//   Transfer-Encoding, a Content-Length that is not a single decimal number
//   (lists, repeats, signs), folded header lines, HTTP/1.1 without Host or
//   with two, a chunk extension over max_chunk_extension_bytes. After an
//   answer with "Connection: close" the service drops what the client still
//   sends for at most 2 s (and 1 MiB) before closing, so the client can read
//   the answer. An answer given before the body was read (busy, 413, any
//   refusal) first waits for the rest of a Content-Length body within the
//   body limit (for "Expect: 100-continue", only once the interim line went
//   out), dropping it as it comes, under the body timeout and the minimum
//   rate: a client or proxy that sends its whole body before it reads gets
//   the answer rather than a reset.
//
// Bodies: the body is handed to Request::async_receive_body in pieces as
//   it arrives (reads of up to 256 KiB; each piece after the previous
//   piece's handler), then async_end_body. A chunked body is collected
//   first (within the size limit) so that its length is known when
//   start_request_impl is called; it is held in blocks of 1 MiB mapped
//   from the system and handed on one block at a time, each block given
//   back once taken, so it costs no more memory than the same body with
//   a Content-Length. "Expect: 100-continue" is answered
//   "100 Continue" once the broker has accepted the request (for a chunked
//   body: once the headers passed the checks). Keep-alive and pipelining
//   work; answers go out in request order. A request that is answered
//   before its body was read to the end closes the connection.
//   Clients that go away: while a request is under way the service keeps
//   reading the connection (pipelined bytes are kept; past 1 MiB of them
//   it stops reading, and sees a client go away only once it reads again).
//   The end of the client's sending side cannot be told from a close on
//   this side of TCP, so a client that closes, resets or half-closes the
//   connection before its answer is gone: its request is cancelled
//   (Request::cancel), its answer dropped, the requests it pipelined
//   behind are dropped, and the connection closes. An answer already being
//   written is finished first. Such a request is logged as cancelled
//   instead of with a status.
//
// Logging: one record per answered call request at the information severity
//   through the environment's logger (else a copy of the context's), e.g.
//   "POST /c/f 200 request 5 B, response 12 B, 3 ms; from 127.0.0.1:41234"
//   (the time from the request's first byte to its answer, and the peer's
//   address and port; from one of the settings' trusted_proxies also its
//   X-Forwarded-For and X-Request-Id, quoted: "...; from 127.0.0.1:41234
//   for "203.0.113.9", request id "5f0c""); for a request whose client
//   went away, "POST /c/f cancelled: the client went away; request 5 B,
//   1003 ms; from ..."; and one at the warning severity for each refusal
//   the service makes itself (path, method, Host, sizes, framing), e.g.
//   "Request refused (GET "/c/f"): method_not_allowed: call paths take POST"
//   and the reason's lines, with the attributes "code", "method", "target",
//   "peer" (and "component", "function" on a call path; "x_forwarded_for",
//   "x_request_id" from a trusted proxy) added to the logger's. Refusals by
//   the broker or a request are theirs to log.
//
// Stop: stops accepting, closes idle connections, cancels the requests that
//   are still running (Request::cancel) and waits for their answers, closes
//   each connection once its answer is written, then posts on_stopped.
//   The stop never takes longer than the stop timeout, whatever requests
//   and clients do: requests still unanswered when nine tenths of it have
//   passed get 503 "service_stopping: ...", and connections still open at
//   nineteen twentieths (an answer that does not go out) are closed.
#pragma once

#include "orv/config/HttpSettings.hpp"
#include "orv/config/HttpsSettings.hpp"
#include "orv/master/HttpService.hpp"
#include "orv/master/ServerEnvironment.hpp"
#include "orv/master/front_end/request_forwarding_policy.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"
#include "orv/service/io_service_context.hpp"

#include "fl/i18n/codecvt.hpp"
#include "json/Value.hpp"

#include <boost/function.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <string>

namespace orv::master {

// Asked for every call request with the Origin header (when present) and
// the component name; false answers 403. Empty = always true.
using access_predicate_type = boost::function<bool(const boost::optional<std::string>&, const fl::ustring&)>;
// Asked for every call request; false answers 503. Empty = always true.
using readiness_predicate_type = boost::function<bool()>;

// Makes the HTTP service and binds its listening socket (so a port in use
// fails here), then sets environment.http_port() to the port listened on.
// `config` is reserved for service options; any value, including
// undefined, is accepted and ignored. `forwarding` is ignored: this service
// serves every request itself.
// Requires: `environment` and `context` (and its io_service) outlive the
//   service; call on the io_service's thread or before it runs.
// Throws: std::invalid_argument for present `https` settings, an
//   unparsable listening address or a null broker;
//   boost::system::system_error when the socket cannot be opened, bound or
//   listened on (for example address_in_use).
boost::intrusive_ptr<HttpService> make_http_service(
    const orv::config::HttpSettings& http, const boost::optional<orv::config::HttpsSettings>& https,
    ServerEnvironment& environment, const json::Value& config, orv::service::io_service_context& context,
    boost::intrusive_ptr<request_broker::RequestBroker> broker, access_predicate_type access_allowed,
    readiness_predicate_type ready, front_end::request_forwarding_policy forwarding);

}  // namespace orv::master
