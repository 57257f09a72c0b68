// Settings of a TLS listener. This service serves plain HTTP only:
// make_http_service refuses present HTTPS settings.
#pragma once

#include <cstdint>
#include <string>

namespace orv::config {

struct HttpsSettings {
  std::uint16_t port = 0;
  std::string certificate_chain_file;
  std::string private_key_file;
};

}  // namespace orv::config
