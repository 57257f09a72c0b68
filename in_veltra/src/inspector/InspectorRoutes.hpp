// The inspector's HTTP routes: the page (GET /, its script and styles under
// /_/), GET /_/components, /_/status, /_/events (Server-Sent Events),
// /_/requests, /_/requests/<n> and POST /_/requests/<n>/replay.
//
// Every answer is for the server's own origin: no CORS header (the HTTP
// service sends none on local answers), "Cross-Origin-Resource-Policy:
// same-origin", no caching; the page also forbids framing and loads
// nothing but its own script and styles. Replay, the one route that runs
// something, refuses a request without this server's Origin (http or
// https and the request's Host, or a name the server serves beside the
// loopback ones, any port), one whose Sec-Fetch-Site is not same-origin,
// and one whose Content-Type is not exactly "application/json" (which a
// cross-site form cannot send).
//
// Ownership: borrows the inspector and the starter for one request.
// Threads: the HTTP service's I/O thread.
#pragma once

#include "inspector/Inspector.hpp"
#include "orv/master/request_broker/LocalExchange.hpp"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::in_veltra::detail {

class InspectorRoutes {
 public:
  InspectorRoutes(Inspector& inspector, const RequestStarter& start_request)
      : inspector_(inspector), start_request_(start_request) {}

  // Whether a request is the inspector's, while it is on: GET or HEAD on /
  // and on every path under /_/, and POST on /_/requests/<n>/replay. Every
  // other request (under /_/ too) is a call like any other, so that "_" is
  // a component name like any other.
  static bool takes(bool enabled, std::string_view method, std::string_view target);

  // Answers `exchange`.
  void serve(const boost::intrusive_ptr<orv::master::request_broker::LocalExchange>& exchange);

  // The header lines every inspector answer carries.
  static std::string common_headers();
  // Those of the event stream: the same, but "Cache-Control: no-cache",
  // and "X-Accel-Buffering: no", which has a proxy such as nginx pass each
  // event on at once rather than hold it in its buffer.
  static std::string stream_headers();
  // An event stream with nothing to say for this long gets a comment line
  // (": heartbeat"), well within the read timeouts of proxies (nginx's is
  // 60 s), which would otherwise cut it.
  static constexpr std::chrono::milliseconds heartbeat_interval{15'000};

 private:
  using Exchange = boost::intrusive_ptr<orv::master::request_broker::LocalExchange>;

  void replay(const Exchange& exchange, std::uint64_t number);
  // Whether the request comes from this server's own page; refuses it
  // (403) when not.
  bool same_origin(const Exchange& exchange);

  Inspector& inspector_;
  const RequestStarter& start_request_;
};

}  // namespace orv::in_veltra::detail
