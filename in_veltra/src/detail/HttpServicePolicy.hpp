// The library's own policy for the HTTP service it asks the server framework
// for: where it listens, which Host headers it takes, and its protocol
// limits and timeouts. The framework enforces them (the Host check runs
// inside the service, on every request); what they are is decided here, so
// that they hold on whatever framework the library is put on.
//
// Every function is pure except http_service_settings(), which reads the
// environment; all may be called from any thread.
#pragma once

#include "orv/config/HttpSettings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::in_veltra::detail {

// The library's limits and timeouts of the HTTP service: the one place that
// gives their values (the guides quote them). apply_http_limits puts the
// first twelve into a service's settings, where each is described under the
// same name (orv/config/HttpSettings.hpp); the broker answers the body limit
// through get_request_size_limit().
namespace http_limits {
inline constexpr std::chrono::milliseconds header_timeout{30'000};
inline constexpr std::chrono::milliseconds body_timeout{30'000};
inline constexpr std::chrono::milliseconds write_timeout{30'000};
inline constexpr std::chrono::milliseconds stop_timeout{10'000};
inline constexpr std::chrono::milliseconds min_rate_grace{3'000};
inline constexpr std::size_t min_bytes_per_second = 4 * 1024;
inline constexpr std::size_t max_header_bytes = 64 * 1024;
inline constexpr std::size_t max_target_bytes = 8 * 1024;
inline constexpr std::size_t max_chunk_extension_bytes = 256;
// 0: the service derives the limit from the descriptor limit.
inline constexpr std::size_t max_connections = 0;
inline constexpr std::chrono::milliseconds idle_before_eviction{1'000};
inline constexpr std::size_t max_answer_bytes = std::size_t{512} * 1024 * 1024;
// The largest request body, in bytes; larger ones are answered 413 before
// any byte of them is read.
inline constexpr std::size_t max_request_body_bytes = std::size_t{256} * 1024 * 1024;
}  // namespace http_limits

// Sets the twelve limits and timeouts of `settings` to those of http_limits,
// whatever they were.
void apply_http_limits(orv::config::HttpSettings& settings);

// The address the service listens on unless KYZOR_LISTEN_ADDRESS names
// another.
inline constexpr const char* default_listen_address = "127.0.0.1";

// True for a loopback listening address (127.x.x.x, ::1, or 127.x.x.x
// mapped into IPv6); an empty or unreadable text counts as loopback, the
// service's default.
bool is_loopback_text(const std::string& text);

// The settings of a service on `port`, given the values of the environment
// variables KYZOR_LISTEN_ADDRESS, KYZOR_ALLOWED_HOSTS and
// KYZOR_TRUSTED_PROXIES (null when unset):
// - the address: `listen_address`, or default_listen_address when it is
//   null or empty;
// - the Host check, against DNS rebinding: loopback names are taken, and
//   the names of `allowed_hosts`, a comma-separated list of host names
//   (white space around them and empty items ignored), whatever the
//   address (a proxy in front of a loopback session passes the browser's
//   name on); on a widened address with no names any Host is taken. The
//   settings' host_rule says which, naming the variables, for the 403's
//   reason line and the start's log record;
// - the proxies whose X-Forwarded-For and X-Request-Id the request log
//   names: `trusted_proxies`, a comma-separated list of IP addresses (none
//   by default);
// - the library's limits and timeouts (http_limits, apply_http_limits).
// Throws: std::invalid_argument for a `listen_address` that is not an IPv4
//   or IPv6 address ("KYZOR_LISTEN_ADDRESS is not an IP address: ..."), or
//   an item of `trusted_proxies` that is not one.
orv::config::HttpSettings http_service_settings(std::uint16_t port, const char* listen_address,
                                                const char* allowed_hosts, const char* trusted_proxies = nullptr);

// The same with the environment's KYZOR_LISTEN_ADDRESS, KYZOR_ALLOWED_HOSTS
// and KYZOR_TRUSTED_PROXIES, read now.
orv::config::HttpSettings http_service_settings(std::uint16_t port);

}  // namespace orv::in_veltra::detail
