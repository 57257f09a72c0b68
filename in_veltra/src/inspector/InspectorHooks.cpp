/*
 * Reaches the inspector through the server's extension pointer, so a caller holding a ServerImpl
 * can switch it without seeing the Inspector type.
 */
#include "inspector/InspectorHooks.hpp"

#include "inspector/Inspector.hpp"
#include "detail/ServerImpl.hpp"
#include "detail/default_serializers.hpp"

namespace orv::in_veltra::detail {
namespace {

// The cast is unchecked; it holds because make_inspected_server passes Inspector::make_extension
// as the server's extension factory.
Inspector& inspector_of(const ServerImpl& server) { return static_cast<Inspector&>(*server.extension()); }

}  // namespace

std::unique_ptr<ServerImpl> make_inspected_server(unsigned int port) {
  return std::make_unique<ServerImpl>(port, &default_serializers, &Inspector::make_extension);
}

void set_inspector(ServerImpl& server, bool enable) { inspector_of(server).set_enabled(enable); }

void set_history_limits(ServerImpl& server, std::size_t count, std::size_t bytes) {
  inspector_of(server).set_history_limits(count, bytes);
}

bool inspector_enabled(const ServerImpl& server) { return inspector_of(server).enabled(); }

}  // namespace orv::in_veltra::detail
