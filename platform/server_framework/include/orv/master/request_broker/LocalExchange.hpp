// A request that the broker answers itself instead of as a call: its own
// pages and routes (RequestBroker::takes_local_request). The HTTP service
// reads the whole body first (at most max_local_body_bytes; a larger one is
// answered 413), then hands the broker one LocalExchange, through which the
// broker answers exactly once: with a whole answer, or with a stream (the
// head now, the body written piece by piece until the stream ends).
//
// What the service does for such a request: the Host check applies as for
// calls; nothing else of the call path does (no access or readiness
// predicate, no CORS header even when CORS is on, no preflight); the answer
// is not logged as a request. A stream's answer has no Content-Length and
// the connection closes when the stream ends.
//
// Ownership: intrusively counted; the service holds the exchange until it
// has been answered and the broker holds it as long as it writes a stream.
// Once the connection is gone, answers and writes do nothing.
// Thread safety: every operation may be called from any thread; the
// service carries the work over to its own I/O thread.
#pragma once

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::master::request_broker {

// The largest body of a request that the broker answers itself.
inline constexpr std::size_t max_local_body_bytes = 64 * 1024;

struct LocalRequest {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // as received, query included
  // The header fields as received, in order (names as the client wrote
  // them).
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The value of the first field called `name` (compared without regard to
  // case); none when there is no such field.
  boost::optional<std::string> field(std::string_view name) const;
};

struct LocalAnswer {
  unsigned status = 200;
  std::string content_type;   // no Content-Type header when empty
  std::string body;           // ignored for a stream's head
  std::string extra_headers;  // whole header lines, each ending in "\r\n"
};

// What a stream sends while it has nothing to say: whenever nothing of it
// has gone out for `interval`, the service writes `bytes` (which the client
// ignores, such as an event stream's comment line), so that the client and
// the proxies between them see the stream alive and do not time it out.
// A zero interval or no bytes: none. The connection's own timer does it;
// nothing runs between heartbeats.
struct StreamHeartbeat {
  std::chrono::milliseconds interval{0};
  std::string bytes;
};

class LocalExchange : public boost::intrusive_ref_counter<LocalExchange, boost::thread_safe_counter> {
 public:
  virtual ~LocalExchange() = default;

  virtual const LocalRequest& request() const = 0;

  // Answers with `answer`. Only the first answer or begin_stream counts;
  // later ones do nothing.
  virtual void answer(LocalAnswer answer) = 0;

  // Answers with the status, content type and headers of `head` and a body
  // that write() supplies until end(), the client going away, the service
  // stopping or a write timeout ends the stream; `heartbeat` fills its
  // quiet times.
  virtual void begin_stream(LocalAnswer head, StreamHeartbeat heartbeat) = 0;
  void begin_stream(LocalAnswer head) { begin_stream(std::move(head), StreamHeartbeat{}); }

  // Queues `bytes` of the stream's body and returns at once; false, with
  // nothing queued, when the stream has ended or was never begun.
  virtual bool write(std::string bytes) = 0;

  // The bytes written and not yet taken by the connection's socket: what a
  // writer bounds to keep a slow client from holding memory.
  virtual std::size_t queued_bytes() const = 0;

  // Ends the stream once the queued bytes are out; the connection closes.
  virtual void end() = 0;

  // True once the stream has ended, or the exchange can no longer be
  // answered (the connection is gone).
  virtual bool ended() const = 0;
};

}  // namespace orv::master::request_broker
