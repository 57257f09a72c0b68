// What the HTTP service knows of one exchange (a request and its answer),
// for a broker that keeps a record of each request: how the request came
// and what its client was sent. For every exchange whose request it began
// to read, except those the broker serves itself
// (RequestBroker::takes_local_request), the service hands over:
// - to a request object that wants it (Request::wants_record), how the
//   request came, once the object exists (Request::exchange_began, a
//   RequestOpening: request line, peer, first byte); and how the exchange
//   ended only when it did not end with the request's own answer: the
//   service answered itself, or no answer was made (Request::exchange_ended,
//   an ExchangeRecord). A request tells its own answer from what it handed
//   the response handler (error_answer_facts);
// - without a request object, while the broker wants records
//   (RequestBroker::records_wanted), the whole ExchangeRecord once the
//   exchange is over (RequestBroker::exchange_ended).
//
// Plain values, moved to their receiver.
#pragma once

#include <boost/exception/error_info.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::master::request_broker {

// Attached by a broker to the exception with which it refuses a request
// that it had numbered already: the number, which the service hands back
// in the exchange's record.
using request_number = boost::error_info<struct request_number_, std::uint64_t>;

// How a request came, for its request object (Request::exchange_began).
struct RequestOpening {
  // The request line as received.
  std::string method;
  std::string target;
  // The client's end of the connection, "address:port" ("[v6]:port");
  // empty when the service cannot tell.
  std::string peer;
  // From a trusted proxy (HttpSettings::trusted_proxies): its
  // X-Forwarded-For and X-Request-Id headers, bounded; empty otherwise.
  std::string forwarded_for;
  std::string proxy_request_id;
  // When the request's first byte came.
  std::chrono::steady_clock::time_point first_byte;
};

struct ExchangeRecord {
  using clock = std::chrono::steady_clock;

  enum class Ending {
    // An answer was made for the client: status, code, reason and answer
    // bytes say which.
    answered,
    // The client closed, reset or ended its side of the connection before
    // its answer was made.
    client_gone,
    // The client was cut off before its answer was made: it was too slow
    // (a timeout, the minimum rate), or its connection made room for
    // another at the connection limit.
    cut_off,
    // The service's stop closed the connection before an answer was made.
    stopped,
  };

  Ending ending = Ending::answered;
  // The request line as received; empty when it did not parse.
  std::string method;
  std::string target;
  // The client's end of the connection, "address:port" ("[v6]:port");
  // empty when the service cannot tell.
  std::string peer;
  // From a trusted proxy (HttpSettings::trusted_proxies): its
  // X-Forwarded-For and X-Request-Id headers, bounded; empty otherwise.
  std::string forwarded_for;
  std::string proxy_request_id;
  // The two names of a call path, percent-decoded; empty for a target that
  // is not a call path.
  std::string component;
  std::string function;
  // The Content-Type header as received; empty when absent.
  std::string content_type;
  // The number the broker gave a request it then refused (request_number);
  // none otherwise.
  boost::optional<std::uint64_t> request_number;
  // The answer's status; 0 when no answer was made.
  unsigned status = 0;
  // For an error answer (status 400 and above), the code its first line
  // begins with ("service_busy"), the rest of that line after "<code>: ",
  // and the lines after it; empty otherwise.
  std::string code;
  std::string message;
  std::string reason;
  // The request's body as announced by Content-Length (or collected, when
  // chunked), and the answer's body.
  std::uint64_t body_bytes = 0;
  std::uint64_t answer_bytes = 0;
  // When the request's first byte came, and when the exchange ended: the
  // answer made, or the connection found gone.
  clock::time_point first_byte;
  clock::time_point ended;
};

// What the service sends for an error answer with `ec` and `reason` (see
// ErrorReason.hpp): its status, the code and message of its first line,
// the lines after it (the reason as the body carries it: cut to its
// bound, ending in a newline) and the size of its body. Any thread.
struct ErrorAnswerFacts {
  unsigned status = 0;
  std::string code;
  std::string message;
  std::string reason;
  std::size_t body_bytes = 0;
};
ErrorAnswerFacts error_answer_facts(const boost::system::error_code& ec, std::string_view reason);

}  // namespace orv::master::request_broker
