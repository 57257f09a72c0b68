/*
 * Runs the demo host's server for console commands and lets it change ports, though a Server gets
 * its port when it is made. For another port, make_server builds a second Server with the same
 * components and settings, and adopt puts it in the old one's place along with the subscriptions.
 * Starts and stops complete in callbacks that print the result and release a Waiter the command
 * blocks on. mutex_ guards the current server and its entries, and must not be held during such a
 * wait: the start callback calls url(), which locks it.
 */
#include "demo_host/HostSession.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "cmddistributor/CmdDistributor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>

namespace kyzor::demo {

using orv::in_veltra::ComponentDefinition;
using orv::in_veltra::ComponentEntry;
using orv::in_veltra::Server;

// One completion that a console command waits for.
struct HostSession::Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex

  // The flag changes under the mutex, so a waiter between its test and its sleep cannot miss it.
  // The waiting command may return before notify_all is reached; the callback's own shared_ptr
  // keeps this object alive until then.
  void notify() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  // The predicate covers a completion that came before the wait as well as a spurious wake-up.
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  }
  // True when done within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    // Does not reset done, so a wait() may follow a timeout, as in stop_server.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done; });
  }
};

namespace {

// How long a stop may take before the console says what it waits for, and
// the server's stop timeout, which bounds the wait.
constexpr std::chrono::milliseconds kStopNoticeAfter{500};
// Used here only to work out the seconds named in the stop notice.
constexpr std::chrono::milliseconds kStopTimeout{10000};

// "#3 demo/slow (running for 2.1 s)" for the host call that runs now; ""
// when none does.
std::string running_call_label() {
  for (const auto& call : cmddistributor::CmdDistributor::instance().calls()) {
    if (!call.running) continue;
    // A numbered call reads like "#3 demo/slow". Without a number the label's text stands alone,
    // and without text the function's name does.
    std::string text = call.label.number ? "#" + std::to_string(*call.label.number) + " " + call.label.text
                                         : (call.label.text.empty() ? call.function_name : call.label.text);
    // Measured from when the call was queued, not from when it began to run. Integer division cuts
    // to tenths: 2140 ms gives 21, printed as "2.1".
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - call.queued_at).count() / 100;
    return text + " (queued " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s ago)";
  }
  return {};
}

// Keeps a message of several lines to one console line. Without a newline, find gives npos and the
// whole text stays; an empty first line becomes "unknown failure".
std::string first_line(std::string text) {
  text = text.substr(0, text.find('\n'));
  return text.empty() ? "unknown failure" : text;
}

// The listening address the HTTP service takes (KYZOR_LISTEN_ADDRESS), if
// it is set and an IP address.
std::optional<boost::asio::ip::address> listen_address() {
  // Unset, empty and unparsable values all give nullopt, and the callers then speak of loopback.
  const char* text = std::getenv("KYZOR_LISTEN_ADDRESS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : separator) + name;
  return text;
}

// Turns the inspector on (with the default history) or off when asked.
void apply_inspector(Server& server, const std::optional<bool>& inspector) {
  // No value leaves the server with the setting it was made with.
  if (!inspector) return;
  server.set_inspector(*inspector);
  if (*inspector) server.set_history_limits(200, std::size_t{64} << 20);
}

}  // namespace

// The settings are applied to the first server and also kept as members, because make_server has
// to give them to each later one.
HostSession::HostSession(EventPrinter& printer, const Settings& settings)
    : printer_(printer),
      count_records_(settings.count_records),
      server_(std::make_shared<Server>(settings.port)),
      requested_port_(settings.port),
      cors_(settings.cors),
      inspector_(settings.inspector),
      listening_(settings.listen) {
  server_->enable_cors(settings.cors);
  apply_inspector(*server_, inspector_);
  server_->set_queue_limits(settings.limits);
  if (listening_) subscribe(*server_);
  count_records(*server_);
}

HostSession::~HostSession() = default;

// The caller gets a share of its own, so it can use the server without mutex_, and the server
// stays alive even if another is adopted meanwhile.
std::shared_ptr<Server> HostSession::server() const {
  std::lock_guard lock(mutex_);
  return server_;
}

void HostSession::count_records(Server& server) {
  if (!count_records_) return;
  // The callback holds its own copy of records_counted_ and does not touch the session. Relaxed
  // order is enough, since nothing else is read on the strength of the count.
  counting_ = server.listen_for_records([counted = records_counted_](const orv::in_veltra::RequestRecord&) {
    counted->fetch_add(1, std::memory_order_relaxed);
  });
}

// The handles are kept so that the subscriptions can be cancelled when listening ends or another
// server takes over. Outside the constructor, callers hold mutex_.
void HostSession::subscribe(Server& server) {
  subscriptions_.push_back(server.listen_for_requests(
      [this](const orv::in_veltra::RequestEvent& event) { printer_.request_event(event); }));
  subscriptions_.push_back(server.listen_for_records(
      [this](const orv::in_veltra::RequestRecord& record) { printer_.request_record(record); }));
  subscriptions_.push_back(
      server.listen_for_log_events([this](const orv::in_veltra::LogEventInfo& record) { printer_.log_event(record); }));
}

void HostSession::set_listening(bool listen) {
  std::lock_guard lock(mutex_);
  // Subscribing a second time would print each event twice.
  if (listen == listening_) return;
  listening_ = listen;
  if (listen) {
    subscribe(*server_);
  } else {
    for (auto& subscription : subscriptions_) subscription.cancel();
    subscriptions_.clear();
  }
}

void HostSession::start_and_wait() {
  server()->start();
}

void HostSession::stop_and_wait() {
  const auto current = server();
  if (current->get_status() == Server::not_running) return;
  current->stop();
}

// Starts the current server and blocks until the callback has reported. A taken port gets a
// message naming the commands that help; other failures show the first line of their text.
void HostSession::begin_start(const std::shared_ptr<Waiter>& waiter) {
  const auto current = server();
  Server* started = current.get();  // lives while the command waits
  current->async_start([this, waiter, started](const boost::exception_ptr& error) {
    if (error) {
      std::string line = "start failed: " + describe_failure(error);
      if (port_in_use(error)) {
        line = "start failed: port " + std::to_string(started->get_port()) +
               " is in use; \"port 0\" takes a free port, \"port N\" another one";
      }
      printer_.print_line(line);
    } else {
      printer_.print_line("listening on port " + std::to_string(started->get_port()));
      printer_.print_line("url: " + url());
      if (started->inspector_enabled()) printer_.print_line("inspector at " + url());
    }
    // Comes after the printing, so the command's output is complete before the console goes on.
    waiter->notify();
  });
  waiter->wait();
}

void HostSession::start() {
  // Again on the port it listened on last, even when it was made for 0.
  unsigned last = 0;
  {
    std::lock_guard lock(mutex_);
    const Server::Status status = server_->get_status();
    if (status == Server::running || status == Server::starting) {
      printer_.print_line("already running on port " + std::to_string(server_->get_port()) +
                          "; \"restart\" stops and starts it");
      return;
    }
    last = status == Server::not_running ? server_->get_port() : requested_port_;
  }
  // Made for port 0 and given 40123, a stopped server has last = 40123 against a requested 0, so a
  // new one is built for 40123. When the two agree, the same server is started again.
  if (last != requested_port_) rebuild(last);
  begin_start(std::make_shared<Waiter>());
}

// The temporary shared_ptr lives to the end of this expression, so the server outlives the whole
// stop even if it is replaced meanwhile.
void HostSession::stop() { stop_server(*server()); }

// Waits in two steps: briefly first, then, after a notice about what holds the stop up, for as
// long as it takes. The caller keeps the server alive throughout.
void HostSession::stop_server(Server& server) {
  auto waiter = std::make_shared<Waiter>();
  const unsigned port = server.get_port();
  const auto began = std::chrono::steady_clock::now();
  server.async_stop([this, waiter, port](const boost::exception_ptr& error) {
    printer_.print_line(error ? "stop failed: " + describe_failure(error)
                              : "stopped (port " + std::to_string(port) + " is closed)");
    waiter->notify();
  });
  // A host call that ignores its cancel holds the stop: say which one and
  // how long the stop may wait for it, once, as soon as that is clear.
  if (!waiter->wait_for(kStopNoticeAfter)) {
    const std::string waited_for = running_call_label();
    // Rounded up to whole seconds when printed: after 500 ms, 9500 ms are left and (9500 + 999) /
    // 1000 gives 10.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        kStopTimeout - (std::chrono::steady_clock::now() - began));
    printer_.print_line("stopping: waiting for " + (waited_for.empty() ? std::string("the host's running call")
                                                                      : waited_for) +
                        ", which has not stopped on its cancel; the stop answers what is left and closes the "
                        "connections within " + std::to_string((left.count() + 999) / 1000) + " s");
  }
  waiter->wait();
}

// A server that is already stopping is left alone, as is one that is not running.
void HostSession::stop_if_running() {
  const Server::Status status = server()->get_status();
  if (status == Server::running || status == Server::starting) stop();
}

// Picks one of three ways. A target equal to the port the server was made for reuses that server.
// A target it listens on though made for another, as 40123 after port 0, needs a stop and a new
// server. Another port is tried while the old server still serves.
void HostSession::restart(std::optional<unsigned> port) {
  unsigned target = 0;
  bool listening_there = false;
  {
    std::lock_guard lock(mutex_);
    const bool stopped = server_->get_status() == Server::not_running;
    // Without a port given, a live server keeps the port it has, and a stopped one goes back to
    // the port that was asked for.
    target = port ? *port : (stopped ? requested_port_ : server_->get_port());
    listening_there = !stopped && target == server_->get_port();
  }
  if (target == requested_port_) {
    stop_if_running();
    begin_start(std::make_shared<Waiter>());
  } else if (listening_there) {
    // The port it listens on, though it was made for another (0): the port
    // has to be let go before a server made for it can take it.
    rebuild(target);
    begin_start(std::make_shared<Waiter>());
  } else {
    switch_to(target);
  }
}

// Expects mutex_ to be held. The new server's entries go into the caller's map, because an entry
// belongs to the server that made it; entries_ keeps those of the current server until adopt.
// Queue limits are read from the server in use.
std::shared_ptr<Server> HostSession::make_server(unsigned port,
                                                 std::map<std::string, ComponentEntry>& entries) const {
  auto next = std::make_shared<Server>(port);
  next->enable_cors(cors_);
  apply_inspector(*next, inspector_);
  next->set_queue_limits(server_->get_queue_limits());
  for (const auto& [name, entry] : entries_) entries[name] = next->add_component(name, entry.get_definition());
  return next;
}

void HostSession::switch_to(unsigned port) {
  // The new server listens before the old one stops, so that a port that
  // cannot be taken leaves the old one serving.
  std::shared_ptr<Server> next;
  std::map<std::string, ComponentEntry> entries;
  bool old_running = false;
  unsigned old_port = 0;
  {
    std::lock_guard lock(mutex_);
    next = make_server(port, entries);
    old_running = server_->get_status() != Server::not_running;
    old_port = server_->get_port();
  }
  // With nothing serving there is nothing to protect, so the servers are swapped first and the
  // start reports as usual.
  if (!old_running) {
    adopt(std::move(next), std::move(entries), port);
    begin_start(std::make_shared<Waiter>());
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  boost::exception_ptr failure;
  // failure is captured by reference, which holds because this function does not go on until
  // notify. It is written before the flag is set under the mutex, so it can be read after the
  // wait.
  next->async_start([waiter, &failure](const boost::exception_ptr& error) {
    failure = error;
    waiter->notify();
  });
  waiter->wait();
  // The new server was not adopted. It is dropped on return, and the session keeps its server,
  // entries and port.
  if (failure) {
    std::string why = describe_failure(failure);
    if (port_in_use(failure)) why = "port " + std::to_string(port) + " is in use";
    printer_.print_line("port " + std::to_string(port) + " failed: " + why + "; still serving on port " +
                        std::to_string(old_port));
    return;
  }
  // Swapped before the old server stops, so url() and later commands already speak of the new one.
  // The returned pointer keeps the old one alive for its stop.
  const std::shared_ptr<Server> old = adopt(next, std::move(entries), port);
  printer_.print_line("listening on port " + std::to_string(next->get_port()));
  printer_.print_line("url: " + url());
  if (next->inspector_enabled()) printer_.print_line("inspector at " + url());
  stop_server(*old);
}

// Moves the subscriptions, entries, requested port and server under one lock, so other threads do
// not see the entries of one server beside another. The old server is handed back, so that its
// destruction, which may take time, happens outside the lock.
std::shared_ptr<Server> HostSession::adopt(std::shared_ptr<Server> next, std::map<std::string, ComponentEntry> entries,
                                           unsigned port) {
  std::lock_guard lock(mutex_);
  for (auto& subscription : subscriptions_) subscription.cancel();
  subscriptions_.clear();
  if (listening_) subscribe(*next);
  counting_.cancel();
  count_records(*next);
  entries_ = std::move(entries);
  requested_port_ = port;
  return std::exchange(server_, std::move(next));
}

// Stops first, because the new server may need the very port the old one holds. The new one is
// left unstarted; start and restart call begin_start next.
void HostSession::rebuild(unsigned port) {
  stop_if_running();
  std::shared_ptr<Server> old;
  {
    std::map<std::string, ComponentEntry> entries;
    std::shared_ptr<Server> next;
    {
      std::lock_guard lock(mutex_);
      next = make_server(port, entries);
    }
    // adopt locks mutex_ itself, so the lock around make_server has to end before this.
    old = adopt(std::move(next), std::move(entries), port);
  }
  // Waits for the old server's requests still under way, if any.
  old.reset();
}

void HostSession::set_cors(bool enable) {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    // Remembered for servers made later and also set on the current one, which applies it at its
    // next start.
    cors_ = enable;
    server_->enable_cors(enable);
    running = server_->get_status() != Server::not_running;
  }
  const std::string state = enable ? "cors on" : "cors off";
  if (!running) {
    printer_.print_line(state + ": takes effect at the next start");
    return;
  }
  printer_.print_line(state + ": restarting the server to apply it");
  // Called with mutex_ released, as restart locks it and then waits for the stop and the start.
  restart(std::nullopt);
}

void HostSession::add_component(const std::string& name, const ComponentDefinition& definition) {
  std::lock_guard lock(mutex_);
  try {
    // The right side of an assignment is evaluated first, so entries_[name] is not created when
    // add_component throws. The handler can therefore take an existing entry as a sign that the
    // name is in use, and adds the hint about "update" only then.
    entries_[name] = server_->add_component(name, definition);
  } catch (const std::runtime_error& e) {
    if (entries_.count(name) == 0) throw;
    throw std::runtime_error(std::string(e.what()) + "; \"update " + name + " ...\" changes it");
  }
}

void HostSession::update_component(const std::string& name, const ComponentDefinition& definition) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  // An unknown name throws instead of being added. A library's reload depends on an exception from
  // here to put its previous functions back.
  if (it == entries_.end()) throw std::runtime_error("no component \"" + name + "\" is registered");
  it->second.update(definition);
}

void HostSession::remove_component(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) throw std::runtime_error("no component \"" + name + "\" is registered");
  // Removed from the server first: if that throws, the entry stays and the two still agree.
  it->second.remove();
  entries_.erase(it);
}

// Returns copies of the definitions, so the caller can go through them without the lock and alter
// them freely.
std::map<std::string, ComponentDefinition> HostSession::components() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, ComponentDefinition> components;
  for (const auto& [name, entry] : entries_) components[name] = entry.get_definition();
  return components;
}

unsigned HostSession::port() const { return server()->get_port(); }
Server::Status HostSession::status() const { return server()->get_status(); }

bool HostSession::inspector_enabled() const { return server()->inspector_enabled(); }

bool HostSession::cors() const {
  std::lock_guard lock(mutex_);
  return cors_;
}

orv::in_veltra::QueueStatus HostSession::queue_status() const { return server()->queue_status(); }
orv::in_veltra::QueueLimits HostSession::queue_limits() const { return server()->get_queue_limits(); }

std::string HostSession::url() const {
  std::string host = "127.0.0.1";
  if (const auto address = listen_address()) {
    if (address->is_v6()) {
      host = address->is_unspecified() ? "[::1]" : "[" + address->to_string() + "]";
    } else if (!address->is_unspecified()) {
      host = address->to_string();
    }
  }
  return "http://" + host + ":" + std::to_string(port()) + "/";
}

std::string HostSession::describe_failure(const boost::exception_ptr& error) {
  try {
    // Rethrowing gives access to the message held in the exception_ptr. Something not derived from
    // std::exception has none and falls through to the fixed text.
    boost::rethrow_exception(error);
  } catch (const std::exception& e) {
    return first_line(e.what());
  } catch (...) {
  }
  return "unknown failure";
}

bool HostSession::port_in_use(const boost::exception_ptr& error) {
  try {
    boost::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Compares the error code, so the wording of the system's message does not matter. Other
    // exceptions count as "not in use".
    return e.code() == boost::asio::error::address_in_use;
  } catch (...) {
  }
  return false;
}

// Lists the address, then a line for each component in name order, then which host names are
// served. The last part is worked out from the environment, not asked of the server.
std::vector<std::string> start_banner(const HostSession& session) {
  std::vector<std::string> lines;
  lines.push_back("listening on port " + std::to_string(session.port()));
  lines.push_back("url: " + session.url());
  if (session.inspector_enabled()) lines.push_back("inspector at " + session.url());
  for (const auto& [name, definition] : session.components()) {
    std::string line = "component " + name + ": " + joined(definition.functions, ", ");
    // Working directory and path appear only for a component that has its own.
    if (definition.working_directory) line += "; working directory " + *definition.working_directory;
    if (definition.path) line += "; path " + joined(*definition.path, ":");
    lines.push_back(line);
  }
  // As the library's start record says it (which the request log leaves to
  // this line).
  const char* allowed = std::getenv("KYZOR_ALLOWED_HOSTS");
  // A value made of nothing but spaces, tabs and commas names no host and counts as unset.
  const bool names = allowed != nullptr && std::string_view(allowed).find_first_not_of(" \t,") != std::string_view::npos;
  const auto address = listen_address();
  const bool widened = address && !address->is_loopback();
  // Two facts pick the text. Only a widened address without listed names serves any host name;
  // otherwise loopback names are served, plus the listed ones if there are some.
  if (widened && !names) {
    lines.push_back("host names served: any (KYZOR_ALLOWED_HOSTS names none)");
  } else {
    lines.push_back(std::string("host names served: loopback names (localhost, 127.0.0.1, [::1]) ") +
                    (names ? std::string("and the names in KYZOR_ALLOWED_HOSTS (") + allowed + ")"
                           : std::string("only (KYZOR_ALLOWED_HOSTS adds others)")));
  }
  if (widened) {
    // widened is true only when an address is set, so it can be dereferenced here.
    std::string line = "warning: listening on " + address->to_string() +
                       " (KYZOR_LISTEN_ADDRESS): anyone who can reach this address can run the host functions "
                       "of these components; ";
    if (names) {
      line += std::string("only the host names in KYZOR_ALLOWED_HOSTS (") + allowed + ") and loopback names are let in";
    } else {
      line += "KYZOR_ALLOWED_HOSTS is not set, so requests naming any host are let in";
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kyzor::demo
