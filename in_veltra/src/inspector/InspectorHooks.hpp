// What the Server facade needs of the inspector, without the inspector's
// headers: a server made with one, and its switches.
//
// Thread safety: as the Server operations they serve.
#pragma once

#include <cstddef>
#include <memory>

namespace orv::in_veltra::detail {

class ServerImpl;

// A stopped server for `port` with the library's serializers and an
// inspector as its extension.
std::unique_ptr<ServerImpl> make_inspected_server(unsigned int port);

// Server::set_inspector, set_history_limits and inspector_enabled.
// Requires: `server` was made by make_inspected_server.
void set_inspector(ServerImpl& server, bool enable);
void set_history_limits(ServerImpl& server, std::size_t count, std::size_t bytes);
bool inspector_enabled(const ServerImpl& server);

}  // namespace orv::in_veltra::detail
