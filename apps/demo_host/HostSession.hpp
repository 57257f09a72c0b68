// The demo host's server and what it serves: the components, the CORS
// switch, the queue bounds and the listeners (request records, request
// events, log records) that feed the printer, kept across restarts, also
// onto a new server when the port changes (a server listens on the port
// it was made for).
//
// Starts, stops and restarts run through the server's async_* operations:
// their completion callbacks write the outcome through the printer, on the
// server's I/O thread, and the operation that waits (the console's) waits
// for its own event only, while the server goes on serving.
//
// Threads: every operation may be called from any thread except the
// server's own threads and listeners (the blocking ones wait for the I/O
// thread).
#pragma once

#include "demo_host/EventPrinter.hpp"

#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/ComponentEntry.hpp"
#include "orv/in_veltra/QueueLimits.hpp"
#include "orv/in_veltra/Server.hpp"
#include "orv/in_veltra/Subscription.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kyzor::demo {

class HostSession {
 public:
  struct Settings {
    unsigned port = 9910;
    bool cors = false;
    orv::in_veltra::QueueLimits limits;
    // Whether the printer gets the server's events at all.
    bool listen = true;
    // Whether to serve the inspector; unset: the library's default.
    std::optional<bool> inspector;
    // Whether a listener only counts the request records (records_counted).
    bool count_records = false;
  };

  // A stopped server for `settings.port`. Throws what Server's constructor
  // throws.
  HostSession(EventPrinter& printer, const Settings& settings);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // Starts the server and waits. Throws what the start failed with.
  void start_and_wait();
  // Stops the server (if it runs) and waits. Throws what the stop failed
  // with.
  void stop_and_wait();

  // The console's operations: each starts the work, writes its outcome
  // through the printer when the completion callback reports it, and
  // returns once it has been reported. start takes the port listened on
  // last, if any.
  void start();
  void stop();
  // Stops if running, then starts on `port` (the port listened on when
  // none is given; 0 takes a free one).
  void restart(std::optional<unsigned> port);
  // Takes effect at the next start; restarts a running server.
  void set_cors(bool enable);

  // Registers, replaces or withdraws a component. Throws
  // std::runtime_error with the reason when that cannot be done.
  void add_component(const std::string& name, const orv::in_veltra::ComponentDefinition& definition);
  void update_component(const std::string& name, const orv::in_veltra::ComponentDefinition& definition);
  void remove_component(const std::string& name);
  std::map<std::string, orv::in_veltra::ComponentDefinition> components() const;

  // Subscribes or cancels the listeners that feed the printer.
  void set_listening(bool listen);
  // The request records the counting listener has seen (Settings).
  std::uint64_t records_counted() const noexcept { return records_counted_->load(); }

  unsigned port() const;
  orv::in_veltra::Server::Status status() const;
  bool cors() const;
  // Whether the server serves the inspector page.
  bool inspector_enabled() const;
  orv::in_veltra::QueueStatus queue_status() const;
  orv::in_veltra::QueueLimits queue_limits() const;
  // The base address of the server, "http://127.0.0.1:PORT/".
  std::string url() const;

  // What went wrong, in one line, for a start or stop failure.
  static std::string describe_failure(const boost::exception_ptr& error);
  // True when the failure is a port in use.
  static bool port_in_use(const boost::exception_ptr& error);

 private:
  struct Waiter;

  // The current server, shared so that a callback never outlives it.
  std::shared_ptr<orv::in_veltra::Server> server() const;
  void subscribe(orv::in_veltra::Server& server);
  void count_records(orv::in_veltra::Server& server);
  // Starts the current server asynchronously, and waits until its
  // callback has written the outcome.
  void begin_start(const std::shared_ptr<Waiter>& waiter);
  void stop_if_running();
  // Stops `server` and waits, saying what the stop waits for when a host
  // call holds it.
  void stop_server(orv::in_veltra::Server& server);
  // Moves everything onto a new server for `port`; the old one is stopped.
  void rebuild(unsigned port);
  // Starts a new server on `port` while the current one serves, and moves
  // everything onto it only once it listens; when it cannot listen the
  // current one goes on serving, and the console says so.
  void switch_to(unsigned port);
  // A server for `port` set up as the current one, with its components
  // registered into `entries`. Requires: mutex_ held.
  std::shared_ptr<orv::in_veltra::Server> make_server(unsigned port,
                                                      std::map<std::string, orv::in_veltra::ComponentEntry>& entries) const;
  // Makes `next` the current server, with the listeners moved onto it;
  // returns the one it replaces.
  std::shared_ptr<orv::in_veltra::Server> adopt(std::shared_ptr<orv::in_veltra::Server> next,
                                                std::map<std::string, orv::in_veltra::ComponentEntry> entries,
                                                unsigned port);

  EventPrinter& printer_;
  const bool count_records_;
  const std::shared_ptr<std::atomic<std::uint64_t>> records_counted_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  orv::in_veltra::Subscription counting_;  // guarded by mutex_

  mutable std::mutex mutex_;
  std::shared_ptr<orv::in_veltra::Server> server_;                 // guarded by mutex_
  unsigned requested_port_;                                         // guarded by mutex_
  bool cors_;                                                       // guarded by mutex_
  const std::optional<bool> inspector_;
  bool listening_;                                                  // guarded by mutex_
  std::map<std::string, orv::in_veltra::ComponentEntry> entries_;   // guarded by mutex_
  std::vector<orv::in_veltra::Subscription> subscriptions_;         // guarded by mutex_
};

// The lines the demo host prints once its server listens: "listening on
// port N" (scripts read it), the URL, each component with its functions,
// the Host names served (KYZOR_ALLOWED_HOSTS: a proxy in front passes the
// browser's name on), and a warning when the listening address lets other
// machines in.
std::vector<std::string> start_banner(const HostSession& session);

}  // namespace kyzor::demo
