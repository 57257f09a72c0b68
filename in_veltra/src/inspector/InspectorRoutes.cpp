/*
 * Decides which local requests belong to the inspector and answers them: the page's assets, JSON
 * views of the registry, counters and history, the event stream, and replays. takes() judges by
 * the switch, method and path; serve() matches the path again and answers, hands the exchange over
 * as a stream, or goes on to replay(). A replay must pass same_origin(), the media type check and
 * the history lookup before start_request_ sends the kept body as a new request. Helpers that
 * refuse a request answer it themselves and return false, so their callers must only return.
 */
#include "inspector/InspectorRoutes.hpp"

#include "inspector/InspectorAssets.hpp"
#include "inspector/InspectorJson.hpp"
#include "orv/util/text/quoted.hpp"

#include "json/serialize.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/exception/get_error_info.hpp>

#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/master/request_broker/error_code.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;
namespace text = orv::util::text;

constexpr std::string_view prefix = "/_/";
// The closing slash keeps the list, "/_/requests", apart from the paths of single requests.
constexpr std::string_view requests_prefix = "/_/requests/";
constexpr std::string_view replay_suffix = "/replay";

// Lets the page load scripts and styles from this server only, images also from data: URLs, and
// forbids framing it. As with the other header texts here, each header ends in CRLF because the
// texts are simply concatenated.
const char* const page_headers =
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'\r\n";

// Without a '?' find gives npos and substr keeps the whole target; "/_/requests/7?x=1" gives
// "/_/requests/7". The result views the target's characters and must not outlive them.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

request_broker::LocalAnswer text_answer(unsigned status, const std::string& first_line, const std::string& reason,
                                        std::string extra = {}) {
  std::string body = first_line + "\n";
  // The reason gets a final newline only if it lacks one, so callers may pass it either way; an
  // empty reason leaves just the first line.
  if (!reason.empty()) body += reason.back() == '\n' ? reason : reason + "\n";
  return {status, "text/plain", std::move(body), InspectorRoutes::common_headers() + extra};
}

request_broker::LocalAnswer json_answer(const json::Value& value) {
  return {200, "application/json", json::serialize(value), InspectorRoutes::common_headers()};
}

request_broker::LocalAnswer asset(std::string_view bytes, const char* content_type, const char* extra = "") {
  return {200, content_type, std::string(bytes), InspectorRoutes::common_headers() + extra};
}

const char* const routes_text =
    "The inspector serves: GET / (the page), GET /_/components, GET /_/status, GET /_/events, "
    "GET /_/requests, GET /_/requests/<n>, POST /_/requests/<n>/replay.\n";

// The number `text` names, all of it decimal digits.
boost::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t n = 0;
  // Checked by hand so that signs and blanks are refused: "7" and "007" both name 7, "+7" and an
  // empty text name nothing.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return boost::none;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest 64-bit value, so
  // from_chars reports an error and no number is returned.
  if (ec != std::errc() || end != text.data() + text.size()) return boost::none;
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// How a replay came, in the place of a connection's: the replay's route as
// its request line, no peer.
request_broker::RequestOpening replay_opening(const request_broker::LocalRequest& route) {
  request_broker::RequestOpening opening;
  opening.method = route.method;
  opening.target = route.target;
  // The replay's clock starts here, as no connection has a first byte to take the time from.
  opening.first_byte = request_broker::ExchangeRecord::clock::now();
  return opening;
}

// The host of an authority ("name:port", "[v6]:port"), without its port.
std::string_view host_part(std::string_view authority) {
  // An IPv6 address has colons of its own, so the bracket is looked for first: "[::1]:8080" gives
  // "[::1]", while "box:8080" gives "box". An unclosed bracket gives an empty name, since npos + 1
  // wraps to 0, and is_own_origin matches no empty name.
  if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// Whether `origin` (lower-case) is this server's as the browser names it:
// http or https (behind a proxy that ends TLS) and the Host the request
// came with, or any port of a name the server serves beside the loopback
// ones (behind a proxy whose Host is the name without the port the browser
// used). Loopback names count only as the Host itself: another program on
// another port of this machine is another site.
bool is_own_origin(const std::string& origin, const std::string& host, const std::vector<std::string>& allowed) {
  std::string_view authority;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // The authority stays empty for any other scheme and for the opaque origin "null", which the
    // next test refuses before anything is compared.
    if (origin.compare(0, scheme.size(), scheme) == 0) authority = std::string_view(origin).substr(scheme.size());
  }
  if (authority.empty() || authority.find('/') != std::string_view::npos) return false;
  // Here the port counts: with Host "box:8080", the authority "box:8080" passes and "box:9090"
  // does not.
  if (authority == host) return true;
  const std::string_view name = host_part(authority);
  // Here ports are dropped on both sides: with Host "box", the authority "box:8443" passes if the
  // allowed list holds "box" or "Box:80". The allowed names are lowered for the comparison because
  // they are kept as given.
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return !name.empty() && lower(host_part(a)) == name; });
}

}  // namespace

namespace {

// Shared by common_headers() and stream_headers(), so a header added here reaches plain answers
// and event streams alike.
const char* const protection_headers =
    "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\nX-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

}  // namespace

std::string InspectorRoutes::common_headers() { return std::string("Cache-Control: no-store\r\n") + protection_headers; }

std::string InspectorRoutes::stream_headers() {
  // X-Accel-Buffering asks a proxy that honours it to pass events on as they come instead of
  // collecting them.
  return std::string("Cache-Control: no-cache\r\nX-Accel-Buffering: no\r\n") + protection_headers;
}

// Looks at the request line only: "/_/requests/abc/replay" is taken here, and serve() then answers
// 404 because "abc" is no number. While `enabled` is false nothing is taken, and a POST is taken
// only in the replay form.
bool InspectorRoutes::takes(bool enabled, std::string_view method, std::string_view target) {
  if (!enabled) return false;
  const std::string_view path = path_of(target);
  const bool under_prefix = path.substr(0, prefix.size()) == prefix;
  if (method == "GET" || method == "HEAD") return under_prefix || path == "/";
  if (method != "POST" || path.substr(0, requests_prefix.size()) != requests_prefix) return false;
  // POST /_/requests/<n>/replay, <n> one segment.
  const std::string_view rest = path.substr(requests_prefix.size());
  // The size test demands at least one character before the suffix, and the first slash must be
  // the suffix's own. For "7/replay" (8 characters, suffix 7) the first slash is at 1 = 8 - 7; for
  // "7/8/replay" it is at 1, not at 3, so that is refused.
  return rest.size() > replay_suffix.size() && rest.substr(rest.size() - replay_suffix.size()) == replay_suffix &&
         rest.find('/') == rest.size() - replay_suffix.size();
}

// Exact paths are tested before the "/_/requests/" prefix, and each branch deals with the exchange
// once: by an answer, by add_stream() or by replay().
void InspectorRoutes::serve(const Exchange& exchange) {
  const request_broker::LocalRequest& request = exchange->request();
  const std::string_view path = path_of(request.target);
  const bool get = request.method == "GET" || request.method == "HEAD";
  // Read afresh, because set_enabled may be called from any thread and can switch the inspector
  // off after takes() was asked.
  if (!inspector_.enabled()) {
    exchange->answer(text_answer(404, "not_found: no such path",
                                 "Paths under /_/ belong to the server's inspector, which is off on this server.\n"
                                 "The host switches it on with Server::set_inspector(true).\n"));
    return;
  }
  // Must be the last use of the exchange when it returns false, as the 405 has then been given.
  // HEAD passes like GET.
  auto only_get = [&]() {
    if (get) return true;
    exchange->answer(text_answer(405, "method_not_allowed: this path takes GET",
                                 "The method " + text::quoted(request.method) + " is not taken here.\n" + routes_text,
                                 "Allow: GET, HEAD\r\n"));
    return false;
  };

  if (path == "/") {
    if (only_get()) exchange->answer(asset(inspector_page_html(), "text/html; charset=utf-8", page_headers));
  } else if (path == "/_/inspector.js") {
    if (only_get()) exchange->answer(asset(inspector_script(), "text/javascript; charset=utf-8"));
  } else if (path == "/_/inspector.css") {
    if (only_get()) exchange->answer(asset(inspector_styles(), "text/css; charset=utf-8"));
  } else if (path == "/_/components") {
    if (only_get()) exchange->answer(json_answer(components_json(inspector_.registry(), inspector_.settings())));
  } else if (path == "/_/status") {
    if (only_get()) {
      exchange->answer(json_answer(status_json(inspector_.counters(), inspector_.stream_count())));
    }
  } else if (path == "/_/events") {
    // Stricter than only_get(): a HEAD is refused too, so only a GET is ever added to the streams.
    if (request.method != "GET") {
      exchange->answer(text_answer(405, "method_not_allowed: this path takes GET",
                                   "The method " + text::quoted(request.method) + " is not taken here.\n",
                                   "Allow: GET\r\n"));
    } else {
      inspector_.add_stream(exchange);
    }
  } else if (path == "/_/requests") {
    if (only_get()) {
      json::Array list;
      for (const KeptRequest& kept : inspector_.history().records()) list.push_back(record_summary_json(kept));
      exchange->answer(json_answer(json::Value(std::move(list))));
    }
  } else if (path.substr(0, requests_prefix.size()) == requests_prefix) {
    std::string_view rest = path.substr(requests_prefix.size());
    const bool is_replay = rest.size() > replay_suffix.size() &&
                           rest.substr(rest.size() - replay_suffix.size()) == replay_suffix;
    // The suffix goes first so that both forms share one number check: "12/replay" and "12" both
    // leave "12".
    if (is_replay) rest.remove_suffix(replay_suffix.size());
    const boost::optional<std::uint64_t> number = number_of(rest);
    if (!number) {
      exchange->answer(text_answer(404, "not_found: no such path",
                                   text::quoted(std::string(path)) + " names no request.\n" + routes_text));
    } else if (is_replay) {
      if (request.method != "POST") {
        exchange->answer(text_answer(405, "method_not_allowed: replay takes POST",
                                     "The method " + text::quoted(request.method) + " is not taken here.\n",
                                     "Allow: POST\r\n"));
      } else {
        replay(exchange, *number);
      }
    } else if (only_get()) {
      // The record may have left the ring since the page listed it, so a miss is an ordinary case;
      // its answer tells the history's limits, or that the history is off.
      if (const auto record = inspector_.history().find(*number)) {
        exchange->answer(json_answer(record_json(*record)));
      } else {
        const InspectorSettings s = inspector_.settings();
        exchange->answer(text_answer(
            404, "not_found: no such request",
            "Request " + std::to_string(*number) + " is not in the history" +
                (s.history ? " (it keeps the last " + std::to_string(s.history_count) + " requests, at most " +
                                 std::to_string(s.history_bytes) + " bytes)."
                           : ", which is off.") +
                "\n"));
      }
    }
  } else {
    exchange->answer(text_answer(404, "not_found: no such path",
                                 text::quoted(std::string(path)) + " is not one of the inspector's paths.\n" +
                                     routes_text));
  }
}

// Answers 403 itself when it returns false. A browser sets Origin on a POST and a page's script
// cannot change it, so the header tells which site sent the request.
bool InspectorRoutes::same_origin(const Exchange& exchange) {
  const request_broker::LocalRequest& request = exchange->request();
  const std::string host = lower(request.field("Host").value_or(""));
  const std::vector<std::string> allowed = inspector_.settings().allowed_hosts;
  // The accepted origins in words, used only in the refusal's text; the decision is made by
  // is_own_origin.
  std::string own = "http:// or https:// and the Host " + text::quoted(host);
  if (!allowed.empty()) {
    own += ", or a name of KYZOR_ALLOWED_HOSTS (";
    for (std::size_t i = 0; i < allowed.size(); ++i) own += (i > 0 ? ", " : "") + allowed[i];
    own += ")";
  }
  const boost::optional<std::string> origin = request.field("Origin");
  std::string reason;
  if (!origin) {
    reason = "The request has no Origin header; replays come from this server's own page (" + own + ").\n";
  } else if (!is_own_origin(lower(*origin), host, allowed)) {
    // Sec-Fetch-Site is a second test, applied only when present, so a client that does not send
    // it is judged by its Origin alone. "same-site" is refused as well as "cross-site".
    reason = "The Origin " + text::quoted(*origin) + " is not this server's (" + own + ").\n";
  } else if (const auto site = request.field("Sec-Fetch-Site"); site && *site != "same-origin") {
    reason = "The request was sent from another site (Sec-Fetch-Site " + text::quoted(*site) + ").\n";
  }
  if (reason.empty()) return true;
  exchange->answer(text_answer(403, "forbidden: replay takes requests from this server's own page only", reason));
  return false;
}

// The origin is checked before the history is read, so a page of another site cannot learn from
// the status which requests are kept. From there on, each failure answers the exchange and returns
// before anything is started.
void InspectorRoutes::replay(const Exchange& exchange, std::uint64_t number) {
  if (!same_origin(exchange)) return;
  const request_broker::LocalRequest& request = exchange->request();
  const std::string content_type = request.field("Content-Type").value_or("");
  // An HTML form cannot send this type, and a script on another origin needs a CORS preflight for
  // it. The replay's own body is not read; what is sent again comes from the history.
  if (content_type != "application/json") {
    exchange->answer(text_answer(415, "unsupported_media_type: replay takes Content-Type \"application/json\"",
                                 "The Content-Type " + text::quoted(content_type) + " is not taken here.\n"));
    return;
  }
  const boost::optional<KeptRequest> kept = inspector_.history().find(number);
  if (!kept) {
    exchange->answer(text_answer(404, "not_found: no such request",
                                 "Request " + std::to_string(number) + " is not in the history.\n"));
    return;
  }
  const RequestRecord& record = kept->trace.record;
  // A request that had no bytes can be replayed without a kept body. One that had some cannot, as
  // it would go out with an empty body in place of its own.
  if (!kept->trace.body && record.body_bytes > 0) {
    exchange->answer(text_answer(409, "conflict: the request's body was not kept",
                                 "The body of request " + std::to_string(number) + " was " +
                                     std::string(kept->body_note.empty() ? "not kept" : kept->body_note) + ".\n"));
    return;
  }
  // The request reads the history's bytes, which its record shares too.
  const CapturedBytes body = kept->trace.body;
  const request_broker::RequestOpening opening = replay_opening(request);
  std::uint64_t replayed = 0;
  try {
    replayed = start_request_(
        record.component, record.function, body.size, record.content_type,
        [body, opening](const boost::system::error_code& ec, const request_broker::request_factory_type& factory) {
          if (ec || !factory) return;
          // The inspector keeps the answer, through the request's record;
          // nobody else waits for it.
          const boost::intrusive_ptr<request_broker::Request> call =
              factory([](const boost::system::error_code&, const boost::intrusive_ptr<request_broker::Response>&) {});
          if (!call) return;
          // Comes before the body is delivered, so the record has its request line, that of the
          // replay's route, from the start.
          if (call->wants_record()) call->exchange_began(request_broker::RequestOpening(opening));
          // With no bytes there is nothing to receive, so the body is ended at once. Otherwise
          // async_end_body waits for the receive handler, because the end must not overtake the
          // bytes.
          if (body.size == 0) {
            call->async_end_body([](const boost::system::error_code&) {});
            return;
          }
          call->async_receive_body({boost::asio::buffer(body.data.get(), body.size)},
                                   [call, opening](const boost::system::error_code& received, std::size_t) {
                                     if (!received) {
                                       call->async_end_body([](const boost::system::error_code&) {});
                                     } else if (call->wants_record()) {
                                       // No answer will come.
                                       request_broker::ExchangeRecord ended;
                                       ended.method = opening.method;
                                       ended.target = opening.target;
                                       ended.first_byte = opening.first_byte;
                                       ended.ending = request_broker::ExchangeRecord::Ending::cut_off;
                                       ended.ended = request_broker::ExchangeRecord::clock::now();
                                       // Closes the record that exchange_began opened, with the
                                       // same method, target and first byte, and marks it as cut
                                       // off.
                                       call->exchange_ended(std::move(ended));
                                     }
                                   });
        },
        body ? &body : nullptr);
  } catch (const boost::system::system_error& e) {
    // The request was not started: the error code gives the HTTP status and leading code, and the
    // reason, if one was attached to the exception, gives the detail.
    const AnswerStatus status = answer_status(e.code());
    const std::string* reason = boost::get_error_info<request_broker::error_reason>(e);
    if (e.code() == request_broker::error_code::service_busy()) {
      // As a direct call past the bounds is answered: the reason completes
      // the leading line.
      const std::string why = reason != nullptr ? *reason : e.code().message();
      // Retry-After: 1 asks the client to wait a second before it tries again.
      exchange->answer(
          text_answer(status.status, status.code + ": " + why, {}, "Retry-After: 1\r\nKyzor-Retry-Safe: 1\r\n"));
      return;
    }
    // Here the reason follows on its own line after the code's message, and no retry headers are
    // sent.
    exchange->answer(text_answer(status.status, status.code + ": " + e.code().message(),
                                 reason != nullptr ? *reason : std::string()));
    return;
  }
  // Possible only now, as the new request's number is what start_request_ returned; it is what
  // fills "replay_of" in that request's summary.
  inspector_.history().mark_replay(replayed, number);
  json::Object answer;
  answer["number"] = json::Value(replayed);
  answer["replay_of"] = json::Value(number);
  // Sent once the request is started, without waiting for its result: the page finds the outcome
  // under the new number.
  exchange->answer(json_answer(json::Value(std::move(answer))));
}

}  // namespace orv::in_veltra::detail
