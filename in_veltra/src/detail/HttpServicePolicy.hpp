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

#include <cstdint>
#include <string>

namespace orv::in_veltra::detail {

// The address the service listens on unless KYZOR_LISTEN_ADDRESS names
// another.
inline constexpr const char* default_listen_address = "127.0.0.1";

// True for a loopback listening address (127.x.x.x, ::1, or 127.x.x.x
// mapped into IPv6); an empty or unreadable text counts as loopback, the
// service's default.
bool is_loopback_text(const std::string& text);

// The settings of a service on `port`, given the values of the environment
// variables KYZOR_LISTEN_ADDRESS and KYZOR_ALLOWED_HOSTS (null when unset):
// - the address: `listen_address`, or default_listen_address when it is
//   null or empty;
// - the Host check, against DNS rebinding: on a loopback address only
//   loopback names are taken (`allowed_hosts` is not used); on a widened
//   one, `allowed_hosts`, a comma-separated list of host names (white space
//   around them and empty items ignored), adds its names to the loopback
//   ones, and when it names none any Host is taken;
// - the limits and timeouts of the library: a header block of 64 KiB, a
//   target of 8 KiB, a chunk extension of 256 bytes, 30 s for a header
//   block and without body or write progress, at least 4 KiB/s once 3 s
//   have passed, a stop within 10 s, 512 MiB of answers held, idle
//   connections evicted after 1 s, and the connection limit the service
//   derives from the descriptor limit.
// Throws: std::invalid_argument for a `listen_address` that is not an IPv4
//   or IPv6 address ("KYZOR_LISTEN_ADDRESS is not an IP address: ...").
orv::config::HttpSettings http_service_settings(std::uint16_t port, const char* listen_address,
                                                const char* allowed_hosts);

// The same with the environment's KYZOR_LISTEN_ADDRESS and
// KYZOR_ALLOWED_HOSTS, read now.
orv::config::HttpSettings http_service_settings(std::uint16_t port);

}  // namespace orv::in_veltra::detail
