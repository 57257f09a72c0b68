#include "detail/CmdDistributorRequestBroker.hpp"

#include "detail/ComponentRegistry.hpp"
#include "kyzor/http_test/Connection.hpp"
#include "orv/i18n/ustring.hpp"
#include "orv/in_veltra/Server.hpp"
#include "orv/master/request_broker/ComponentNotFound.hpp"
#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <string>

namespace orv::in_veltra {
namespace {

using orv::worker_protocol::error_code;
namespace http_test = kyzor::http_test;

// A serializer that is only looked up, never called.
class InertSerializer : public orv::plugins::api::FEvalSerializer {
 public:
  void get_content_type(const orv::plugins::api::content_type_callback_type& callback) const override {
    callback("test/inert");
  }
  void parse_params(std::ostream&, orv::util::protobuf::io::InterruptibleInputStream&,
                    const orv::plugins::api::params_callback_type&) const override {}
  void parse_params_deferred(std::ostream&, orv::util::protobuf::io::InterruptibleInputStream&,
                             const orv::plugins::api::deferred_params_callback_type&) const override {}
  void serialize_result(std::ostream&, std::size_t, hyArray* const*,
                        const orv::plugins::api::response_callback_type&,
                        const orv::plugins::api::FEvalSerializerContext*) const override {}
  void serialize_error(std::ostream&, const orv::plugins::api::VELTRAErrorInfo&, bool,
                       const orv::plugins::api::response_callback_type&) const override {}
};

class RequestBrokerTest : public testing::Test {
 protected:
  // The broker is built last because it takes the registry, the stopping signal and the
  // serializers as arguments; the serializers are moved in and can't be changed from here
  // afterwards.
  RequestBrokerTest() {
    ComponentDefinition d;
    d.functions = {"add", "sub"};
    entry_ = detail::add_component(registry_, "calc", d);
    detail::SerializerMap serializers;
    serializers.emplace("test/inert", boost::make_shared<InertSerializer>());
    broker_.reset(new detail::CmdDistributorRequestBroker(io_service_, registry_, {}, stopping_,
                                                          std::move(serializers)));
  }

  // Calls start_request_impl; returns the code it threw (success when it
  // called the handler) and checks the throw location of a refusal.
  boost::system::error_code start(const std::string& component, const std::string& function,
                                  const std::string& content_type, int expected_line = 0) {
    // Tells the two outcomes apart: a refusal must throw before the handler has run, and an
    // accepted request must have run it by the time start_request_impl returns.
    bool handled = false;
    try {
      broker_->start_request_impl(orv::i18n::utf8_to_ustring(component), function, {}, 0, content_type,
                                  [&](const boost::system::error_code& ec,
                                      const orv::master::request_broker::request_factory_type& factory) {
                                    EXPECT_FALSE(ec);
                                    EXPECT_FALSE(factory.empty());
                                    handled = true;
                                  });
    } catch (const boost::system::system_error& e) {
      EXPECT_FALSE(handled);
      // system_error doesn't derive from boost::exception, so this cross-cast succeeds only if the
      // throw added that base along with its location data.
      const auto* be = dynamic_cast<const boost::exception*>(&e);
      EXPECT_NE(be, nullptr);
      if (be != nullptr) {
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(*be), "start_request_impl");
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(*be), "detail/CmdDistributorRequestBroker");
        // Successful calls leave expected_line at 0, so an unexpected refusal fails here as well
        // as in the caller's comparison.
        EXPECT_EQ(*boost::get_error_info<boost::throw_line>(*be), expected_line);
      }
      return e.code();
    }
    EXPECT_TRUE(handled);
    return {};
  }

  // Declared before broker_, which was given a reference to it, so that it is destroyed after
  // broker_ has let go.
  boost::asio::io_service io_service_;
  boost::shared_ptr<detail::ComponentRegistry> registry_ = boost::make_shared<detail::ComponentRegistry>();
  boost::shared_ptr<detail::StoppingSignal> stopping_ = boost::make_shared<detail::StoppingSignal>();
  ComponentEntry entry_;
  boost::intrusive_ptr<detail::CmdDistributorRequestBroker> broker_;
};

TEST_F(RequestBrokerTest, RefusalsCarryTheirCodesAndThrowLocations) {
  struct Case {
    const char* name;
    std::string component, function, content_type;
    boost::system::error_code code;
    int line;
  };
  // Each row is valid up to the field it is refused for, which shows the order of the checks:
  // component (77), then function (86), then content type (100). Names must match exactly, so
  // "Calc" is not "calc" and "ad" is not "add".
  const Case cases[] = {
      {"UnknownComponent", "nope", "add", "test/inert",
       orv::master::request_broker::error_code::component_not_found(), 77},
      {"ComponentNameIsExact", "Calc", "add", "test/inert",
       orv::master::request_broker::error_code::component_not_found(), 77},
      {"FunctionNotOffered", "calc", "mul", "test/inert", error_code::work_type_error(), 86},
      {"FunctionNameIsWhole", "calc", "ad", "test/inert", error_code::work_type_error(), 86},
      {"NoSerializer", "calc", "add", "application/xml", error_code::unknown_error(), 100},
      {"ContentTypeWithParameters", "calc", "add", "test/inert; charset=utf-8", error_code::unknown_error(), 100},
      {"ContentTypeOtherCase", "calc", "add", "Test/Inert", error_code::unknown_error(), 100},
      {"NoContentType", "calc", "add", "", error_code::unknown_error(), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.component, c.function, c.content_type, c.line), c.code);
  }
  // The same broker still serves a valid request after the refusals.
  EXPECT_EQ(start("calc", "sub", "test/inert"), boost::system::error_code());
}

TEST_F(RequestBrokerTest, UnknownComponentThrowsComponentNotFound) {
  // start() catches the general system_error, so the concrete exception type is checked here. The
  // lookup fails before the empty handler could matter.
  EXPECT_THROW(broker_->start_request_impl(u"nope", "add", {}, 0, "test/inert", {}),
               orv::master::request_broker::ComponentNotFound);
}

TEST_F(RequestBrokerTest, EmptyHandlerRaisesBadFunctionCall) {
  // This request passes the three lookups, so the broker gets as far as calling the empty handler,
  // and boost::function throws.
  EXPECT_THROW(broker_->start_request_impl(u"calc", "add", {}, 0, "test/inert", {}), boost::bad_function_call);
}

// The body limit is the library's own, 256 MiB, whatever the framework's
// default is.
TEST_F(RequestBrokerTest, BodyLimitIsTheLibrarys) {
  const orv::master::request_broker::RequestBroker& base = *broker_;
  EXPECT_EQ(base.get_request_size_limit(), detail::http_limits::max_request_body_bytes);
  EXPECT_EQ(base.get_request_size_limit(), std::size_t{256} * 1024 * 1024);
}

TEST_F(RequestBrokerTest, WithdrawnOrUpdatedComponentsAreSeenByTheNextRequest) {
  ComponentDefinition d;
  d.functions = {"mul"};
  // The update replaces the function list instead of extending it: "add" is refused from now on
  // and "mul" is accepted.
  entry_.update(d);
  EXPECT_EQ(start("calc", "add", "test/inert", 86), error_code::work_type_error());
  EXPECT_EQ(start("calc", "mul", "test/inert"), boost::system::error_code());
  entry_.remove();
  // The request that was just served now fails at the component lookup (77), before its function
  // is looked at (86).
  EXPECT_EQ(start("calc", "mul", "test/inert", 77),
            boost::system::error_code(orv::master::request_broker::error_code::component_not_found()));
}

TEST(RequestBrokerHttpTest, RefusalsReachTheClientAsTheirStatuses) {
  // Port 0 lets the system pick a free port, so the real one is read after start().
  Server server(0);
  ComponentDefinition d;
  d.functions = {"add"};
  server.add_component("calc", d);
  server.start();
  const auto port = static_cast<std::uint16_t>(server.get_port());
  EXPECT_EQ(http_test::http_post(port, "/nope/add", "{}").result_int(), 404u);
  // An unknown function gives the client the same 404 as an unknown component, although the
  // broker's codes differ.
  EXPECT_EQ(http_test::http_post(port, "/calc/mul", "{}").result_int(), 404u);
  // Content types are compared whole: only the library's own two have a
  // serializer.
  EXPECT_EQ(http_test::http_post(port, "/calc/add", "x", "text/plain").result_int(), 500u);
  EXPECT_EQ(http_test::http_post(port, "/calc/add", "{}", "application/json; charset=utf-8").result_int(), 500u);
  server.stop();
}

}  // namespace
}  // namespace orv::in_veltra
