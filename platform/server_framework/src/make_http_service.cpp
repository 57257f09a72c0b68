/*
 * Turns the host's settings into a listening HTTP service. Arguments and addresses are checked
 * first, then a shared configuration is filled, with unset values replaced and the connection
 * count fitted to the process's descriptor limit. Only then is the socket opened, bound and put to
 * listening, and handed with the configuration to the core that the returned service wraps. A
 * setting or socket step that fails throws, and the environment learns the port and address only
 * after all of them have succeeded.
 */
#include "orv/master/make_http_service.hpp"

#include "detail/HttpServiceImpl.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/exception/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>

namespace orv::master {
namespace {

// A value equal to T{} counts as not set, so a zero in the settings selects the default and cannot
// switch a limit or timeout off.
template <class T>
T or_default(T value, T fallback) {
  return value == T{} ? fallback : value;
}

// The most connections a limit derived from the descriptor limit allows.
constexpr std::size_t max_derived_connections = 65536;

// The process's soft limit on open descriptors, raised to its hard limit
// first where that is permitted (an unlimited hard limit raises it to 2^20).
// Only the soft limit moves, and only up: the host's own descriptors keep
// what they had.
std::size_t raised_descriptor_limit() {
  rlimit limit{};
  // Without a readable limit, 1024 descriptors are assumed, which connection_limit() turns into
  // 768 connections.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(limit.rlim_cur, rlim_t{1} << 20) : limit.rlim_max;
    // The raised value is used only when the system accepted it; otherwise the function goes on
    // with the soft limit still in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// At most three quarters of the descriptor limit, the rest left to the host
// and to the service's own needs; by default that, up to
// max_derived_connections.
std::size_t connection_limit(std::size_t given) {
  // Dividing before multiplying keeps the product below the limit itself, so it cannot overflow. A
  // limit under 4 would give 0, hence the floor of 1.
  const std::size_t allowed = std::max<std::size_t>(raised_descriptor_limit() / 4 * 3, 1);
  // max_derived_connections caps only the derived number. With 1048576 descriptors, allowed is
  // 786432: a given 0 becomes 65536, while a given 100000 stays. With 1024 descriptors, a given
  // 5000 is cut to 768.
  return given == 0 ? std::min(allowed, max_derived_connections) : std::min(given, allowed);
}

orv::config::HttpSettings with_defaults(const orv::config::HttpSettings& given) {
  const orv::config::HttpSettings defaults;
  orv::config::HttpSettings s = given;
  s.header_timeout = or_default(s.header_timeout, defaults.header_timeout);
  s.body_timeout = or_default(s.body_timeout, defaults.body_timeout);
  s.write_timeout = or_default(s.write_timeout, defaults.write_timeout);
  s.stop_timeout = or_default(s.stop_timeout, defaults.stop_timeout);
  s.max_header_bytes = or_default(s.max_header_bytes, defaults.max_header_bytes);
  s.max_target_bytes = or_default(s.max_target_bytes, defaults.max_target_bytes);
  s.max_chunk_extension_bytes = or_default(s.max_chunk_extension_bytes, defaults.max_chunk_extension_bytes);
  s.min_rate_grace = or_default(s.min_rate_grace, defaults.min_rate_grace);
  s.min_bytes_per_second = or_default(s.min_bytes_per_second, defaults.min_bytes_per_second);
  // Not taken from the defaults: 0 means "derive it" here. The call also raises the process's soft
  // descriptor limit as a side effect.
  s.max_connections = connection_limit(s.max_connections);
  s.idle_before_eviction = or_default(s.idle_before_eviction, defaults.idle_before_eviction);
  s.max_answer_bytes = or_default(s.max_answer_bytes, defaults.max_answer_bytes);
  return s;
}

}  // namespace

boost::intrusive_ptr<HttpService> make_http_service(
    const orv::config::HttpSettings& http, const boost::optional<orv::config::HttpsSettings>& https,
    ServerEnvironment& environment, const json::Value& /*config*/, orv::service::io_service_context& context,
    boost::intrusive_ptr<request_broker::RequestBroker> broker, access_predicate_type access_allowed,
    readiness_predicate_type ready, front_end::request_forwarding_policy /*forwarding*/) {
  // Refused rather than ignored, so that a caller who asked for HTTPS does not end up with a plain
  // HTTP listener.
  if (https) BOOST_THROW_EXCEPTION(std::invalid_argument("make_http_service: HTTPS is not supported"));
  if (!broker) BOOST_THROW_EXCEPTION(std::invalid_argument("make_http_service: no request broker"));

  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
  if (!http.address.empty()) {
    boost::system::error_code ec;
    address = boost::asio::ip::make_address(http.address, ec);
    if (ec) {
      BOOST_THROW_EXCEPTION(
          std::invalid_argument("make_http_service: the listening address is not an IP address: " + http.address));
    }
  }

  auto config = std::make_shared<detail::ServiceConfig>();
  config->settings = with_defaults(http);
  config->broker = broker;
  config->access_allowed = std::move(access_allowed);
  config->ready = std::move(ready);
  config->logger = environment.logger();
  if (!config->logger) config->logger = std::make_shared<orv::logging::logger>(context.logger());
  const auto cors = environment.cors_settings();
  config->cors = cors && cors->allow_any_origin();
  config->host_policy = !http.check_host ? detail::HostPolicy::any()
                                         : detail::HostPolicy::loopback_and(http.allowed_hosts, http.host_rule);
  config->body_limit = broker->get_request_size_limit();
  for (const std::string& proxy : http.trusted_proxies) {
    boost::system::error_code ec;
    const auto proxy_address = boost::asio::ip::make_address(proxy, ec);
    if (ec) {
      BOOST_THROW_EXCEPTION(
          std::invalid_argument("make_http_service: a trusted proxy is not an IP address: " + proxy));
    }
    config->trusted_proxies.push_back(proxy_address);
  }

  boost::asio::io_service& io_service = context.get_io_service();
  const boost::asio::ip::tcp::endpoint endpoint(address, http.port);
  boost::asio::ip::tcp::acceptor acceptor(io_service);
  boost::system::error_code ec;
  const std::string where = address.to_string() + " port " + std::to_string(http.port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot open a socket for " + where));
  // Has to come before bind() to have an effect: it lets a restarted server bind its port while
  // old connections still linger in TIME_WAIT.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot set up the socket for " + where));
  acceptor.bind(endpoint, ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot bind " + where));
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot listen on " + where));
  // Port 0 in the settings lets the system choose one, so the real port is known only from the
  // bound socket.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot read the port of " + where));

  // Both config and acceptor are moved from here; the lines below use only local and address.
  auto core = std::make_shared<detail::ServiceCore>(io_service, std::move(config), std::move(acceptor));
  environment.http_port(local.port());
  environment.http_address(address.to_string());
  return boost::intrusive_ptr<HttpService>(new detail::HttpServiceImpl(std::move(core)));
}

}  // namespace orv::master
