/*
 * Builds the HTTP settings in a fixed order: limits, listening address, then the Host check, which
 * depends on whether that address is loopback. The one-argument overload feeds the environment's
 * two variables into the three-argument one, which can thus be called with given values. A bad
 * address throws before any settings are returned.
 */
#include "detail/HttpServicePolicy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/throw_exception.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace orv::in_veltra::detail {
namespace {

using namespace std::chrono_literals;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void set_limits(orv::config::HttpSettings& s) {
  s.header_timeout = 30000ms;
  s.body_timeout = 30000ms;
  s.write_timeout = 30000ms;
  s.stop_timeout = 10000ms;
  s.min_rate_grace = 3000ms;
  s.min_bytes_per_second = 4096;
  s.max_header_bytes = 64 * 1024;
  s.max_target_bytes = 8 * 1024;
  s.max_chunk_extension_bytes = 256;
  s.max_connections = 0;  // derived from the descriptor limit by the service
  s.idle_before_eviction = 1000ms;
  s.max_answer_bytes = std::size_t{512} * 1024 * 1024;
}

}  // namespace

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

orv::config::HttpSettings http_service_settings(std::uint16_t port, const char* listen_address,
                                                const char* allowed_hosts) {
  orv::config::HttpSettings settings;
  settings.port = port;
  set_limits(settings);

  settings.address = default_listen_address;
  if (listen_address != nullptr && *listen_address != '\0') {
    // Parsed for the check alone. It has to happen here, because is_loopback_text below takes an
    // unreadable text for loopback.
    boost::system::error_code ec;
    boost::asio::ip::make_address(listen_address, ec);
    if (ec) {
      BOOST_THROW_EXCEPTION(std::invalid_argument(std::string("KYZOR_LISTEN_ADDRESS is not an IP address: ") +
                                                  listen_address));
    }
    settings.address = listen_address;
  }

  settings.check_host = true;
  settings.allowed_hosts.clear();
  // Leaves the check on with an empty list, whatever allowed_hosts says.
  if (is_loopback_text(settings.address)) return settings;
  // Takes one item per turn: "a, b,," yields "a", "b" and an empty item that is skipped, then the
  // list is used up. Without a comma, substr takes the whole rest and the loop breaks.
  for (std::string_view list = allowed_hosts != nullptr ? allowed_hosts : ""; !list.empty();) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimmed(list.substr(0, comma));
    if (!item.empty()) settings.allowed_hosts.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  settings.check_host = !settings.allowed_hosts.empty();
  return settings;
}

orv::config::HttpSettings http_service_settings(std::uint16_t port) {
  return http_service_settings(port, std::getenv("KYZOR_LISTEN_ADDRESS"), std::getenv("KYZOR_ALLOWED_HOSTS"));
}

}  // namespace orv::in_veltra::detail
