// The implementation behind Server: the I/O service with its one thread,
// the framework environment handed to each HTTP service, the component
// registry, the listener signals and the recorder of the request records,
// the log sink, the server's extension (its own routes beside the calls),
// and the latches and stopping signal that carry the end of a start or
// stop.
//
// Ownership: the Server owns its ServerImpl. The registry, the signals and
// the stopping signal are shared with the brokers and requests, so that
// they live as long as any holder. Each start makes a new broker and HTTP
// service; the service keeps itself alive while it runs.
// Threads: every start and stop step, every latch slot and every completion
// callback runs on the I/O thread; the status and the reported port are the
// only fields read elsewhere while that thread writes them. Everything else
// marked "I/O thread" is used only there. add_component, the listen
// operations, enable_cors, the queue and input budget operations run on
// the calling thread.
//
// The state sits behind one pointer to a struct defined in ServerImpl.cpp,
// so that the files including this header (the Server facade) compile
// without Asio, the logging sinks and the signals.
#pragma once

#include "detail/ServerExtension.hpp"
#include "detail/default_serializers.hpp"
#include "orv/in_veltra/Server.hpp"

#include <boost/function.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace boost::system {
class error_code;
}  // namespace boost::system

namespace orv::master {
class ServerEnvironment;
}  // namespace orv::master

namespace orv::in_veltra::detail {

class ComponentRegistry;

class ServerImpl {
 public:
  using completion_callback = Server::completion_callback;
  using serializers_factory = boost::function<SerializerMap()>;

  // A stopped server for `port` whose brokers use the library's serializers.
  explicit ServerImpl(unsigned int port);
  // The same, with brokers whose serializers `make_serializers` builds at
  // every start (tests give their own), and the extension that
  // `make_extension` makes with the server (empty: none).
  ServerImpl(unsigned int port, serializers_factory make_serializers, ServerExtension::Factory make_extension = {});
  ServerImpl(const ServerImpl&) = delete;
  ServerImpl& operator=(const ServerImpl&) = delete;
  // Stops the server if needed and joins the I/O thread. Never throws.
  // Requires: not called on the I/O thread.
  ~ServerImpl();

  unsigned int get_port() const noexcept;
  Server::Status get_status() const noexcept;

  // Throw std::logic_error when called on the I/O thread or from a
  // listener (of any server).
  void start();
  void stop();
  void async_start(const completion_callback& callback);
  void async_stop(const completion_callback& callback);

  ComponentEntry add_component(const std::string& name, const ComponentDefinition& definition);
  Subscription listen_for_requests(const RequestListener& callback);
  Subscription listen_for_log_events(const LogListener& callback);
  Subscription listen_for_records(const RecordListener& callback);
  void enable_cors(bool enable);
  void set_queue_limits(const QueueLimits& limits);
  QueueLimits get_queue_limits() const noexcept;
  QueueStatus queue_status() const noexcept;
  // The rule that the brokers of this and later starts read inputs with.
  void set_input_budget(const InputBudgetRule& rule);
  InputBudgetRule get_input_budget() const;
  // The server's extension, which each start's broker shares; null when it
  // has none.
  const std::shared_ptr<ServerExtension>& extension() const noexcept;

  // For tests: the registry and the environment handed to each service.
  const boost::shared_ptr<ComponentRegistry>& registry() const noexcept;
  orv::master::ServerEnvironment& environment() noexcept;

 private:
  struct State;

  // Lets the lifecycle tests run the I/O thread's steps in a chosen order.
  friend struct ServerImplTestAccess;

  boost::asio::io_context& io_service() noexcept;
  void handle_start(const completion_callback& callback);
  void on_stopped(const boost::system::error_code& ec);
  void handle_stop(const completion_callback& callback);
  void handle_delete(const completion_callback& callback);
  void wait_for(void (ServerImpl::*operation)(const completion_callback&));

  const std::unique_ptr<State> state_;
};

}  // namespace orv::in_veltra::detail
