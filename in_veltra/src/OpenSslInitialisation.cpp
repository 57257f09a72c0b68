// Initialises OpenSSL when the library is loaded, as the framework expects
// of any library that links it; the library itself opens no TLS connection.
// The object lives in the library's own static archive, which the exported
// library takes in whole, so it is constructed at load time like any other.
#include <boost/asio/ssl/detail/openssl_init.hpp>

namespace orv::in_veltra {
namespace {

const boost::asio::ssl::detail::openssl_init<true> openssl_initialisation;

}  // namespace
}  // namespace orv::in_veltra
