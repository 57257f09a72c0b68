// A part of a server that lives beside the calls and goes with the server:
// it may serve routes of its own (LocalRoutes), take the request records
// (RecordTap), and is told of each start. The Server facade gives each
// server the library's own; a server made without one serves calls only.
//
// Ownership: shared by the server, its brokers (as their LocalRoutes) and
// its recorder (as its tap).
// Thread safety: as LocalRoutes and RecordTap; listening is called on the
// server's I/O thread.
#pragma once

#include "detail/CallAdmission.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "detail/LocalRoutes.hpp"
#include "detail/RecordTap.hpp"

#include <boost/function.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv::in_veltra::detail {

class ServerExtension : public LocalRoutes, public RecordTap {
 public:
  // What the server shares with its extension.
  struct Context {
    boost::shared_ptr<ComponentRegistry> registry;
    boost::shared_ptr<LogEventSignal> log_events;
    // The server's account of the calls it holds.
    boost::shared_ptr<const CallAdmission> admission;
  };
  using Factory = boost::function<std::shared_ptr<ServerExtension>(const Context&)>;

  // A start made its HTTP service, listening on `address` (as the
  // environment reports it; empty: unknown) and `port`, with CORS on or
  // off, serving `allowed_hosts` beside the loopback Host names. The
  // start's request numbers begin again at 0.
  virtual void listening(const std::string& address, std::uint16_t port, bool cors,
                         std::vector<std::string> allowed_hosts) = 0;
};

}  // namespace orv::in_veltra::detail
