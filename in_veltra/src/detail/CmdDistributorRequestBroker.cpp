#include "detail/CmdDistributorRequestBroker.hpp"

#include "detail/CmdDistributorRequest.hpp"
#include "detail/FEvalInfo.hpp"
#include "orv/i18n/ustring.hpp"
#include "orv/master/request_broker/ComponentNotFound.hpp"
#include "orv/util/exception/throw_at.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;
using orv::worker_protocol::error_code;
using orv::util::ThrowLocation;

// Where start_request_impl's refusals report that they were thrown.
constexpr ThrowLocation component_not_registered{"start_request_impl", "detail/CmdDistributorRequestBroker", 77};
constexpr ThrowLocation function_not_offered{"start_request_impl", "detail/CmdDistributorRequestBroker", 86};
constexpr ThrowLocation content_type_not_served{"start_request_impl", "detail/CmdDistributorRequestBroker", 100};

CmdDistributorRequestBroker::CmdDistributorRequestBroker(boost::asio::io_service& io_service,
                                                         boost::shared_ptr<ComponentRegistry> registry,
                                                         RequestEventFunction request_event,
                                                         boost::shared_ptr<StoppingSignal> stopping_signal)
    : CmdDistributorRequestBroker(io_service, std::move(registry), std::move(request_event),
                                  std::move(stopping_signal), default_serializers()) {}

CmdDistributorRequestBroker::CmdDistributorRequestBroker(boost::asio::io_service& io_service,
                                                         boost::shared_ptr<ComponentRegistry> registry,
                                                         RequestEventFunction request_event,
                                                         boost::shared_ptr<StoppingSignal> stopping_signal,
                                                         SerializerMap serializers,
                                                         boost::shared_ptr<ServerLifetime> server_lifetime,
                                                         boost::shared_ptr<CallAdmission> admission)
    : io_service_(io_service),
      registry_(std::move(registry)),
      request_event_(std::move(request_event)),
      stopping_signal_(std::move(stopping_signal)),
      serializers_(std::move(serializers)),
      server_lifetime_(std::move(server_lifetime)),
      admission_(admission ? std::move(admission) : boost::make_shared<CallAdmission>()) {}

CmdDistributorRequestBroker::~CmdDistributorRequestBroker() = default;

boost::optional<std::string> CmdDistributorRequestBroker::get_busy_reason(std::size_t body_bytes) const {
  return admission_->busy_reason(body_bytes);
}

void CmdDistributorRequestBroker::start_request_impl(const fl::ustring& component, const std::string& function,
                                                     const orv::service::work_id_type& /*work_id*/,
                                                     std::size_t length, const std::string& content_type,
                                                     const request_broker::request_handler_type& handler) {
  const std::string component_name = orv::i18n::ustring_to_utf8(component);
  boost::optional<FoundComponent> found = find_component(*registry_, component_name);
  if (!found) orv::util::throw_at(request_broker::ComponentNotFound(), component_not_registered);

  const std::vector<std::string>& functions = found->definition.functions;
  if (std::find(functions.begin(), functions.end(), function) == functions.end()) {
    orv::util::throw_at(boost::system::system_error(error_code::work_type_error()), function_not_offered);
  }

  const std::uint64_t request_number = request_counter_.fetch_add(1);

  const auto serializer = serializers_.find(content_type);
  if (serializer == serializers_.end()) {
    orv::util::throw_at(boost::system::system_error(error_code::unknown_error()), content_type_not_served);
  }

  // The factory copies what the request needs, the broker's request-event
  // function and stopping signal included, so it stays usable on its own.
  // The definition copy is shared by the factory's copies, which the
  // framework may make several of.
  request_broker::request_factory_type factory =
      [&io_service = io_service_, entry = found->entry,
       definition = boost::make_shared<const ComponentDefinition>(std::move(found->definition)), function, length,
       request_number, serializer = serializer->second, request_event = request_event_,
       stopping_signal = stopping_signal_, server_lifetime = server_lifetime_,
       admission = admission_](const request_broker::response_handler_type& response_handler) {
        auto info = boost::make_shared<FEvalInfo>(io_service, entry, *definition, function, length, request_number,
                                                  serializer, request_event, stopping_signal, server_lifetime,
                                                  CallAdmission::Ticket(admission, length));
        return make_cmd_distributor_request(info, response_handler);
      };
  handler(boost::system::error_code(), factory);
}

}  // namespace orv::in_veltra::detail
