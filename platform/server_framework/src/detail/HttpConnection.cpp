/*
 * Holds the explicit instantiation that the header's extern template declaration relies on.
 */
#include "HttpConnectionImpl.hpp"

namespace orv::master::detail {

template class BasicHttpConnection<boost::asio::ip::tcp::socket>;

}  // namespace orv::master::detail
