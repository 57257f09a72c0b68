// The library's entry point: one HTTP server, inside the host, for one
// port. The host registers components on it, subscribes listeners, and
// starts and stops it; clients then call the components' host functions
// over HTTP.
//
// Ownership: the Server owns its implementation, the I/O thread on which
// every start and stop step runs, the component registry and the listener
// signals. Component entries and subscriptions handed out stay valid
// handles after the server is gone: a component entry reports active until
// it is removed, a subscription reports inactive once the server's signals
// are gone.
// Thread safety: every operation may be called from any thread, except
// that start, stop and the destructor wait for the I/O thread and must not
// be called from it (that is, not from a completion callback). Nor may
// start and stop be called from a listener (of any server): a listener
// holds the host's thread, the command queue's completion thread or a
// thread inside the logging core, which a stop needs to finish the
// requests under way; they refuse at once with std::logic_error there, and
// async_start and async_stop serve instead. The destructor must not be
// called from a listener of this server either: it waits for the requests
// under way, and the request that calls the listener is one.
#pragma once

#include "orv/in_veltra/ComponentDefinition.hpp"
#include "orv/in_veltra/ComponentEntry.hpp"
#include "orv/in_veltra/Export.hpp"
#include "orv/in_veltra/InputBudgetRule.hpp"
#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/QueueLimits.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/in_veltra/RequestRecord.hpp"
#include "orv/in_veltra/Subscription.hpp"

#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace orv::in_veltra {

namespace detail {
class ServerImpl;
}

class KYZOR_EXPORT Server {
 public:
  enum Status : int {
    not_running = 0,
    starting = 1,
    running = 2,
    stopping = 3,
  };

  // Receives the outcome of an asynchronous start or stop: an empty pointer
  // on success. It runs on the server's I/O thread, must not throw and must
  // not be empty.
  using completion_callback = boost::function<void(const boost::exception_ptr&)>;

  // A stopped server for `port` (0 takes a free port when started), with its
  // own I/O thread, an empty registry and no listeners.
  // Throws boost::thread_resource_error when the thread cannot be created,
  // std::bad_alloc; nothing remains then.
  explicit Server(unsigned int port);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server if it runs (waiting for a start under way first), then
  // ends the I/O thread. Never throws; stop errors are dropped.
  ~Server();

  // Before the first start, the constructor's port; after a start got as
  // far as opening its socket, the port listened on (kept after a stop).
  unsigned int get_port() const;
  Status get_status() const;

  // Blocking start and stop: wait for the outcome and throw its exception,
  // if any (the messages of async_start and async_stop).
  // Throws std::logic_error, without waiting, when called on the server's
  // I/O thread or from a listener.
  void start();
  void stop();

  // Starts the server on its I/O thread and returns at once. `callback`
  // receives an empty pointer once the server runs, or the failure:
  // std::logic_error "can not start server unless it is not_running",
  // std::runtime_error "can not start server while it is being deleted", or
  // what opening the HTTP service raised (for example a port in use; that
  // failure is also logged as "Startup error: ...").
  void async_start(const completion_callback& callback);

  // Stops the server on its I/O thread and returns at once. Host calls still
  // queued are cancelled, and running ones asked to stop. `callback`
  // receives an empty pointer once the HTTP service has stopped, which is
  // within its stop timeout (10 s) whatever the host functions do: requests
  // still unanswered by then are answered 503 "service_stopping: ...". Or
  // it receives std::logic_error "tried to stop when server is not
  // running".
  void async_stop(const completion_callback& callback);

  // Registers a component under `name` (compared byte for byte), in any
  // status; it stays registered across stops and starts.
  // Throws std::runtime_error "component already deployed" when the name is
  // taken; the registered component is untouched. Any name may be taken,
  // "_" too: the inspector takes only GET under /_/ and its replays' POST.
  ComponentEntry add_component(const std::string& name, const ComponentDefinition& definition);

  // Subscribes a listener, in any status; listeners are called in the order
  // they subscribed. Subscriptions survive stops and starts. Whatever a
  // listener throws is caught: it changes no answer, the listeners after it
  // still receive the event, and it is reported once as a log record at
  // error severity naming the event. Once the destructor has returned, no
  // listener of this server runs again.
  // Throws std::invalid_argument "listener must not be empty" for an empty
  // callback.
  Subscription listen_for_requests(const RequestListener& callback);
  Subscription listen_for_log_events(const LogListener& callback);
  // Subscribes a listener of the per-request records (RequestRecord.hpp):
  // one record for every request the HTTP service takes in, refused ones
  // included, once the request is over. As the two above; records are
  // made only while a record listener (or the inspector) wants them.
  Subscription listen_for_records(const RecordListener& callback);

  // Lets any origin call the server from a web page (true) or sends no CORS
  // headers (false). Takes effect at the next start.
  void enable_cors(bool enable);

  // Bounds the calls the server holds at once and the bytes of their bodies
  // (see QueueLimits.hpp; by default 1024 calls and 1 GiB), direct calls
  // and the inspector's replays alike. A request that would pass either
  // bound is answered 503 with "Retry-After: 1" and a text naming the
  // bound, before its body is read; one that can never be taken (no such
  // component or function, a body larger than the whole bound on body
  // bytes: 413) gets its own answer instead. Calls already held are kept.
  // Takes effect at once, in any status, and lasts across stops.
  // Throws std::invalid_argument for a bound of 0; nothing changes then.
  void set_queue_limits(const QueueLimits& limits);
  QueueLimits get_queue_limits() const;
  // The calls the server holds now and the bytes of their bodies; from any
  // thread, and possibly stale at once.
  QueueStatus queue_status() const;

  // How much memory the inputs of each request may take (see
  // InputBudgetRule.hpp; by default 64 MiB + 64 bytes per body byte, at most
  // 2 GiB). In any status; requests accepted afterwards are read with it.
  void set_input_budget(const InputBudgetRule& rule);
  InputBudgetRule get_input_budget() const;

  // The inspector: the page at GET / and the routes under /_/ (components,
  // counters, a Server-Sent Events stream of request events and log
  // records, the history of the last requests with their bodies and
  // answers, and their replay), for the server's own origin only.
  // Switches it on or off, from the next request on, whatever the
  // listening address. Unless called, it is on while the server listens on
  // a loopback address and off when KYZOR_LISTEN_ADDRESS widens it.
  void set_inspector(bool enable);

  // Bounds the inspector's history to the last `count` requests and
  // `bytes` bytes of bodies and answers (by default 200 and 64 MiB), the
  // oldest dropped first. 0 for either switches the history off: nothing
  // is captured or copied. On a widened listening address the history is
  // off unless this has been called with both bounds above 0.
  void set_history_limits(std::size_t count, std::size_t bytes);

  // Whether the inspector is on: its routes are served and the requests
  // are watched. Before the first start, as the settings say for a
  // loopback address.
  bool inspector_enabled() const;

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace orv::in_veltra
