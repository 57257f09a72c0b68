// The implementation behind Server: the I/O service with its one thread,
// the framework environment handed to each HTTP service, the component
// registry, the listener signals, the log sink, and the latches and
// stopping signal that carry the end of a start or stop.
//
// Ownership: the Server owns its ServerImpl. The registry, the signals and
// the stopping signal are shared with the brokers and requests, so that
// they live as long as any holder. Each start makes a new broker and HTTP
// service; the service keeps itself alive while it runs.
// Threads: every start and stop step, every latch slot and every completion
// callback runs on the I/O thread; status_ and reported_port_ are the only
// fields read elsewhere while that thread writes them. Everything else
// marked "I/O thread" is used only there. add_component, the listen
// operations, enable_cors and the queue operations run on the calling
// thread.
#pragma once

#include "detail/CallAdmission.hpp"
#include "detail/CmdDistributorRequestBroker.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "detail/Inspector.hpp"
#include "detail/LogEventListenerSink.hpp"
#include "detail/ServerLifetime.hpp"
#include "detail/default_serializers.hpp"
#include "orv/in_veltra/Server.hpp"
#include "orv/master/HttpService.hpp"
#include "orv/master/ServerEnvironment.hpp"
#include "orv/service/io_service_context.hpp"
#include "orv/util/signals/latching_signal.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace orv::in_veltra::detail {

// The one thread that runs an io_service, kept alive by a work guard.
// Destroying it (or calling join) releases the guard and joins the thread,
// so a ServerImpl whose construction fails part-way ends its thread too.
class IoThread {
 public:
  // Throws boost::thread_resource_error when the thread cannot be created.
  explicit IoThread(boost::asio::io_service& io_service);
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread();

  // Lets the run loop end once its handlers are done and waits for it.
  // Requires: not called on the thread itself. Further calls do nothing.
  void join() noexcept;
  bool is_current_thread() const noexcept;

 private:
  boost::optional<boost::asio::executor_work_guard<boost::asio::io_service::executor_type>> work_;
  boost::thread thread_;
};

class ServerImpl {
 public:
  using completion_callback = Server::completion_callback;
  using serializers_factory = boost::function<SerializerMap()>;

  // A stopped server for `port` whose brokers use the library's serializers.
  explicit ServerImpl(unsigned int port);
  // The same, with brokers whose serializers `make_serializers` builds at
  // every start (tests give their own).
  ServerImpl(unsigned int port, serializers_factory make_serializers);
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
  void enable_cors(bool enable);
  void set_queue_limits(const QueueLimits& limits) { admission_->set_limits(limits); }
  QueueLimits get_queue_limits() const noexcept { return admission_->limits(); }
  QueueStatus queue_status() const noexcept { return admission_->status(); }
  const boost::shared_ptr<InputBudgetSetting>& input_budget() const noexcept { return input_budget_; }

  // For tests: the registry and the environment handed to each service.
  const boost::shared_ptr<ComponentRegistry>& registry() const noexcept { return registry_; }
  orv::master::ServerEnvironment& environment() noexcept { return environment_; }
  // The inspector, which each start's broker shares.
  const std::shared_ptr<Inspector>& inspector() const noexcept { return inspector_; }

 private:
  // Lets the lifecycle tests run the I/O thread's steps in a chosen order.
  friend struct ServerImplTestAccess;

  void handle_start(const completion_callback& callback);
  void on_started(const boost::system::error_code& ec, const orv::master::HttpService::continue_type& resume,
                  const orv::master::HttpService::stop_type& stop);
  void on_stopped(const boost::system::error_code& ec);
  void handle_stop(const completion_callback& callback);
  void handle_delete(const completion_callback& callback);
  void wait_for(void (ServerImpl::*operation)(const completion_callback&));

  boost::asio::io_service io_service_;
  orv::service::io_service_context io_context_;
  std::istringstream input_;
  std::mutex in_mutex_;
  std::mutex out_mutex_;
  std::mutex err_mutex_;
  orv::master::ServerEnvironment environment_;
  IoThread io_thread_;
  const std::uint32_t requested_port_;
  std::atomic<std::uint32_t> reported_port_;
  std::atomic<int> status_;
  bool being_deleted_ = false;  // I/O thread
  orv::util::signals::latching_signal<void(const boost::exception_ptr&), true> start_latch_;  // I/O thread
  orv::util::signals::latching_signal<void(const boost::exception_ptr&), true> stop_latch_;   // I/O thread
  orv::master::HttpService::stop_type stop_function_;                                         // I/O thread
  const serializers_factory make_serializers_;
  const boost::shared_ptr<ComponentRegistry> registry_;
  const boost::shared_ptr<LogEventSignal> log_event_signal_;
  const boost::shared_ptr<RequestEventSignal> request_event_signal_;
  // Ended by the destructor: requests that finish later give no answer and
  // call no listener, and records logged later reach no log listener.
  const boost::shared_ptr<ServerLifetime> lifetime_;
  // Keeps the log-event signal fed with the records of the logging core.
  LogForwarding log_forwarding_;
  const boost::shared_ptr<StoppingSignal> stopping_signal_;
  // The bounds and the count of the calls held, shared with every broker.
  const boost::shared_ptr<CallAdmission> admission_;
  const boost::shared_ptr<InputBudgetSetting> input_budget_;
  const std::shared_ptr<Inspector> inspector_;
};

}  // namespace orv::in_veltra::detail
