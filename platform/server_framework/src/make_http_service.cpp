#include "orv/master/make_http_service.hpp"

#include "detail/HttpServiceImpl.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/exception/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <cstdlib>
#include <stdexcept>

namespace orv::master {
namespace {

template <class T>
T or_default(T value, T fallback) {
  return value == T{} ? fallback : value;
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
  s.max_connections = or_default(s.max_connections, defaults.max_connections);
  return s;
}

}  // namespace

boost::intrusive_ptr<HttpService> make_http_service(
    const orv::config::HttpSettings& http, const boost::optional<orv::config::HttpsSettings>& https,
    ServerEnvironment& environment, const json::Value& /*config*/, orv::service::io_service_context& context,
    boost::intrusive_ptr<request_broker::RequestBroker> broker, access_predicate_type access_allowed,
    readiness_predicate_type ready, front_end::request_forwarding_policy /*forwarding*/) {
  if (https) BOOST_THROW_EXCEPTION(std::invalid_argument("make_http_service: HTTPS is not supported"));
  if (!broker) BOOST_THROW_EXCEPTION(std::invalid_argument("make_http_service: no request broker"));

  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
  if (const char* listen = std::getenv("KYZOR_LISTEN_ADDRESS"); listen != nullptr && *listen != '\0') {
    boost::system::error_code ec;
    address = boost::asio::ip::make_address(listen, ec);
    if (ec) {
      BOOST_THROW_EXCEPTION(std::invalid_argument(std::string("KYZOR_LISTEN_ADDRESS is not an IP address: ") +
                                                  listen));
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
  config->host_policy = detail::HostPolicy::for_listen_address(detail::is_loopback_address(address),
                                                            std::getenv("KYZOR_ALLOWED_HOSTS"));
  config->body_limit = broker->get_request_size_limit();

  boost::asio::io_service& io_service = context.get_io_service();
  const boost::asio::ip::tcp::endpoint endpoint(address, http.port);
  boost::asio::ip::tcp::acceptor acceptor(io_service);
  boost::system::error_code ec;
  const std::string where = address.to_string() + " port " + std::to_string(http.port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot open a socket for " + where));
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot set up the socket for " + where));
  acceptor.bind(endpoint, ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot bind " + where));
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot listen on " + where));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec, "cannot read the port of " + where));

  auto core = std::make_shared<detail::ServiceCore>(io_service, std::move(config), std::move(acceptor));
  environment.http_port(local.port());
  environment.http_address(address.to_string());
  return boost::intrusive_ptr<HttpService>(new detail::HttpServiceImpl(std::move(core)));
}

}  // namespace orv::master
