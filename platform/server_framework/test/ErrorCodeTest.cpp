/*
 * Checks that the worker-protocol and request-broker codes behave as Boost.System codes: each
 * family converts to an error_code of its own category, and from_system turns that back into the
 * typed value. Boost compares category and number together, so equal numbers from the two families
 * remain different failures. The last test carries codes through system_error, both by way of
 * ComponentNotFound and directly.
 */
#include "orv/worker_protocol/error_code.hpp"

#include "orv/master/request_broker/ComponentNotFound.hpp"
#include "orv/master/request_broker/error_code.hpp"

#include <boost/system/system_error.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

using orv::master::request_broker::ComponentNotFound;
using broker_code = orv::master::request_broker::error_code;
using worker_code = orv::worker_protocol::error_code;

TEST(WorkerProtocolErrorCode, ConvertsToSystemErrorCodeOfItsCategory) {
  const boost::system::error_code ec = worker_code::work_type_error();
  EXPECT_EQ(ec.category(), orv::worker_protocol::worker_protocol_category());
  EXPECT_STREQ(ec.category().name(), "orv.worker_protocol");
  EXPECT_EQ(ec.value(), 2);
  EXPECT_TRUE(ec == worker_code::work_type_error());
  EXPECT_FALSE(ec == worker_code::invalid_json());
  EXPECT_TRUE(ec);  // a failure
  EXPECT_FALSE(boost::system::error_code(worker_code::success()));
}

TEST(WorkerProtocolErrorCode, IsAStorableValueThatRoundTrips) {
  const worker_code all[] = {worker_code::success(),       worker_code::unknown_error(),
                             worker_code::work_type_error(), worker_code::invalid_json(),
                             worker_code::invalid_message(), worker_code::no_nargout(),
                             worker_code::no_rhs(),          worker_code::invalid_rhs(),
                             worker_code::return_type_not_supported()};
  // A set drops repeats, so two codes sharing a message would leave it smaller than the list of
  // nine.
  std::set<std::string> messages;
  for (const worker_code code : all) {
    const boost::system::error_code ec = code;
    // Asserted rather than expected, because the next line dereferences the optional and must not
    // run when it is empty.
    ASSERT_TRUE(worker_code::from_system(ec));
    EXPECT_EQ(*worker_code::from_system(ec), code);
    EXPECT_FALSE(code.message().empty());
    messages.insert(code.message());
  }
  EXPECT_EQ(messages.size(), std::size(all));  // each readable and distinct
  EXPECT_EQ(worker_code(), worker_code::success());
  // The number 2 is work_type_error in the worker category, but here it comes from the system
  // category, so the result must be empty. The next line has the right category with a number, 99,
  // that is no worker code.
  EXPECT_FALSE(worker_code::from_system(boost::system::error_code(2, boost::system::system_category())));
  EXPECT_FALSE(worker_code::from_system(boost::system::error_code(99, orv::worker_protocol::worker_protocol_category())));
  std::ostringstream os;
  os << worker_code::invalid_json();
  // Streaming gives the category name and the number, 3 for invalid_json, not the message.
  EXPECT_EQ(os.str(), "orv.worker_protocol:3");
}

TEST(RequestBrokerErrorCode, HasItsOwnCategory) {
  const boost::system::error_code not_found = broker_code::component_not_found();
  const boost::system::error_code serialization = broker_code::serialization_error();
  EXPECT_STREQ(not_found.category().name(), "orv.request_broker");
  EXPECT_NE(not_found, serialization);
  // Same number in another category is another code.
  EXPECT_NE(not_found, boost::system::error_code(worker_code::unknown_error()));
  EXPECT_EQ(broker_code::from_system(serialization), broker_code::serialization_error());
  EXPECT_EQ(not_found.message(), "component not found");
  for (const broker_code code : {broker_code::service_busy(), broker_code::payload_too_large()}) {
    EXPECT_EQ(broker_code::from_system(code), code) << code.name();
  }
  // The right category alone is not enough: 5 is no broker code, so nothing comes back.
  EXPECT_FALSE(broker_code::from_system(boost::system::error_code(5, orv::master::request_broker::request_broker_category())));
  EXPECT_STREQ(broker_code::payload_too_large().name(), "payload_too_large");
  EXPECT_EQ(broker_code::payload_too_large().message(), "the body exceeds the size limit");
}

TEST(ComponentNotFound, CarriesTheCodeAndNoExtraMessage) {
  try {
    BOOST_THROW_EXCEPTION(ComponentNotFound());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), broker_code::component_not_found());
    // Text passed to system_error along with the code would show up in what() and break this
    // equality.
    EXPECT_EQ(std::string(e.what()), e.code().message());
  }
  const boost::system::system_error thrown(worker_code::no_rhs());
  EXPECT_EQ(thrown.code(), worker_code::no_rhs());
}

}  // namespace
