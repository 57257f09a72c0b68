/*
 * Builds the HTTP service's settings from a port and three optional texts, which the one-argument
 * overload reads from the environment. Fixed limits go in first, then the listen address and the
 * proxy and host lists. The host check is derived last, because it depends on both the final
 * address and the final host list. A malformed listen address or proxy entry throws
 * std::invalid_argument, so no settings are returned; host names are taken as written.
 */
#include "detail/HttpServicePolicy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/throw_exception.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orv::in_veltra::detail {
namespace {

// Strips spaces and tabs only. The result views the caller's characters, so it must not outlive
// them.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void apply_http_limits(orv::config::HttpSettings& s) {
  s.header_timeout = http_limits::header_timeout;
  s.body_timeout = http_limits::body_timeout;
  s.write_timeout = http_limits::write_timeout;
  s.stop_timeout = http_limits::stop_timeout;
  s.min_rate_grace = http_limits::min_rate_grace;
  s.min_bytes_per_second = http_limits::min_bytes_per_second;
  s.max_header_bytes = http_limits::max_header_bytes;
  s.max_target_bytes = http_limits::max_target_bytes;
  s.max_chunk_extension_bytes = http_limits::max_chunk_extension_bytes;
  s.max_connections = http_limits::max_connections;
  s.idle_before_eviction = http_limits::idle_before_eviction;
  s.max_answer_bytes = http_limits::max_answer_bytes;
}

// Empty text and text that does not parse as an address count as loopback, which makes
// http_service_settings keep the host check on.
bool is_loopback_text(const std::string& text) {
  if (text.empty()) return true;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

namespace {

// The items of a comma-separated list, white space around them and empty
// items ignored.
std::vector<std::string> list_items(const char* text) {
  std::vector<std::string> items;
  // Null reads as an empty list. For "a, ,b" the passes see "a", an empty item that is dropped,
  // and "b".
  for (std::string_view list = text != nullptr ? text : ""; !list.empty();) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimmed(list.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    // The last item has no comma after it; without this exit, npos + 1 would wrap to 0, remove
    // nothing and loop forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

orv::config::HttpSettings http_service_settings(std::uint16_t port, const char* listen_address,
                                                const char* allowed_hosts, const char* trusted_proxies) {
  orv::config::HttpSettings settings;
  settings.port = port;
  apply_http_limits(settings);

  settings.address = default_listen_address;
  // Null and empty both keep the default address.
  if (listen_address != nullptr && *listen_address != '\0') {
    boost::system::error_code ec;
    boost::asio::ip::make_address(listen_address, ec);
    if (ec) {
      BOOST_THROW_EXCEPTION(std::invalid_argument(std::string("KYZOR_LISTEN_ADDRESS is not an IP address: ") +
                                                  listen_address));
    }
    settings.address = listen_address;
  }

  settings.trusted_proxies = list_items(trusted_proxies);
  for (const std::string& proxy : settings.trusted_proxies) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(proxy, ec);
    if (ec) BOOST_THROW_EXCEPTION(std::invalid_argument("KYZOR_TRUSTED_PROXIES names something that is not an IP address: " + proxy));
  }
  settings.allowed_hosts = list_items(allowed_hosts);
  const bool loopback = is_loopback_text(settings.address);
  settings.check_host = loopback || !settings.allowed_hosts.empty();
  const std::string loopback_names = "loopback names (localhost, 127.0.0.1, [::1])";
  if (!settings.check_host) {
    settings.host_rule = "any Host (KYZOR_LISTEN_ADDRESS widens the address and KYZOR_ALLOWED_HOSTS names no host)";
  } else if (settings.allowed_hosts.empty()) {
    settings.host_rule = loopback_names + " only (KYZOR_ALLOWED_HOSTS adds others)";
  } else {
    settings.host_rule = loopback_names + " and the names in KYZOR_ALLOWED_HOSTS (";
    for (std::size_t i = 0; i < settings.allowed_hosts.size(); ++i) {
      if (i > 0) settings.host_rule += ", ";
      settings.host_rule += settings.allowed_hosts[i];
    }
    settings.host_rule += ")";
  }
  return settings;
}

orv::config::HttpSettings http_service_settings(std::uint16_t port) {
  // getenv returns null for an unset variable, which the overload treats like an empty one.
  return http_service_settings(port, std::getenv("KYZOR_LISTEN_ADDRESS"), std::getenv("KYZOR_ALLOWED_HOSTS"),
                               std::getenv("KYZOR_TRUSTED_PROXIES"));
}

}  // namespace orv::in_veltra::detail
