#include "detail/ServerImpl.hpp"

#include "detail/CallAdmission.hpp"
#include "detail/CmdDistributorRequestBroker.hpp"
#include "detail/ComponentEntryImpl.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "detail/GuardedListener.hpp"
#include "detail/HttpServicePolicy.hpp"
#include "detail/InputBudgetSetting.hpp"
#include "detail/LogEventListenerSink.hpp"
#include "detail/RequestRecorder.hpp"
#include "detail/ServerLifetime.hpp"
#include "detail/SubscriptionImpl.hpp"
#include "orv/config/HttpSettings.hpp"
#include "orv/logging/logger.hpp"
#include "orv/master/CorsSettings.hpp"
#include "orv/master/HttpService.hpp"
#include "orv/master/ProfileState.hpp"
#include "orv/master/ServerEnvironment.hpp"
#include "orv/master/front_end/request_forwarding_policy.hpp"
#include "orv/master/make_http_service.hpp"
#include "orv/service/detail/permanent_connection_t.hpp"
#include "orv/service/io_service_context.hpp"
#include "orv/util/signals/latching_signal.hpp"
#include "orv/util/thread/event.hpp"

#include "json/Value.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace orv::in_veltra::detail {
namespace {

// The outcome of a start or stop as the service reported it.
boost::exception_ptr exception_for(const boost::system::error_code& ec) {
  if (!ec) return boost::exception_ptr();
  return boost::copy_exception(boost::system::system_error(ec));
}

template <class E>
boost::exception_ptr exception_of(const E& e) {
  return boost::copy_exception(e);
}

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

IoThread::IoThread(boost::asio::io_service& io_service) : work_(io_service.get_executor()) {
  thread_ = boost::thread([&io_service] {
    // Handlers are written not to throw; should one do so anyway, the loop
    // goes on rather than ending the thread (and the process) with it.
    for (;;) {
      try {
        io_service.run();
        return;
      } catch (...) {
      }
    }
  });
}

IoThread::~IoThread() { join(); }

void IoThread::join() noexcept {
  work_.reset();
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
    }
  }
}

bool IoThread::is_current_thread() const noexcept { return thread_.get_id() == boost::this_thread::get_id(); }

}  // namespace

// Everything a server holds, made in one allocation with the server. The
// order of the fields is the order of construction: the I/O service first
// and the I/O thread before anything its handlers use, destroyed in reverse.
struct ServerImpl::State {
  State(unsigned int port, serializers_factory make_serializers, const ServerExtension::Factory& make_extension);

  boost::asio::io_service io_service;
  orv::service::io_service_context io_context;
  std::istringstream input;
  std::mutex in_mutex;
  std::mutex out_mutex;
  std::mutex err_mutex;
  orv::master::ServerEnvironment environment;
  IoThread io_thread;
  const std::uint32_t requested_port;
  std::atomic<std::uint32_t> reported_port;
  std::atomic<int> status;
  bool being_deleted = false;  // I/O thread
  orv::util::signals::latching_signal<void(const boost::exception_ptr&), true> start_latch;  // I/O thread
  orv::util::signals::latching_signal<void(const boost::exception_ptr&), true> stop_latch;   // I/O thread
  orv::master::HttpService::stop_type stop_function;                                         // I/O thread
  const serializers_factory make_serializers;
  const boost::shared_ptr<ComponentRegistry> registry;
  const boost::shared_ptr<LogEventSignal> log_event_signal;
  const boost::shared_ptr<RequestEventSignal> request_event_signal;
  // Ended by the destructor: requests that finish later give no answer and
  // call no listener, and records logged later reach no log listener.
  const boost::shared_ptr<ServerLifetime> lifetime;
  // Keeps the log-event signal fed with the records of the logging core.
  LogForwarding log_forwarding;
  const boost::shared_ptr<StoppingSignal> stopping_signal;
  // The bounds and the count of the calls held, shared with every broker.
  const boost::shared_ptr<CallAdmission> admission;
  const boost::shared_ptr<InputBudgetSetting> input_budget;
  const std::shared_ptr<ServerExtension> extension;
  // Where the request records go: the record listeners and the extension.
  const boost::shared_ptr<RequestRecorder> recorder;
};

ServerImpl::State::State(unsigned int port, serializers_factory make_serializers,
                         const ServerExtension::Factory& make_extension)
    : io_context(io_service, orv::logging::logger(), "zor-in-veltra"),
      io_thread(io_service),
      requested_port(port),
      reported_port(port),
      status(Server::not_running),
      make_serializers(std::move(make_serializers)),
      registry(boost::make_shared<ComponentRegistry>()),
      log_event_signal(boost::make_shared<LogEventSignal>()),
      request_event_signal(boost::make_shared<RequestEventSignal>()),
      lifetime(boost::make_shared<ServerLifetime>()),
      log_forwarding(
          [signal = log_event_signal, lifetime = lifetime](const LogEventInfo& info) {
            lifetime->run_if_alive([&] { (*signal)(info); });
          },
          [signal = log_event_signal] { return !signal->empty(); }),
      stopping_signal(boost::make_shared<StoppingSignal>()),
      admission(boost::make_shared<CallAdmission>()),
      input_budget(boost::make_shared<InputBudgetSetting>()),
      extension(make_extension ? make_extension(ServerExtension::Context{registry, log_event_signal, admission})
                               : nullptr),
      recorder(boost::make_shared<RequestRecorder>(lifetime, extension)) {
  environment.in(input);
  environment.out(std::cout);
  environment.err(std::cerr);
  environment.in_mutex(in_mutex);
  environment.out_mutex(out_mutex);
  environment.err_mutex(err_mutex);
  environment.logger(std::make_shared<orv::logging::logger>());
  environment.profile_state(orv::master::ProfileState(0));
}

ServerImpl::ServerImpl(unsigned int port) : ServerImpl(port, &default_serializers) {}

ServerImpl::ServerImpl(unsigned int port, serializers_factory make_serializers,
                       ServerExtension::Factory make_extension)
    : state_(std::make_unique<State>(port, std::move(make_serializers), make_extension)) {}

ServerImpl::~ServerImpl() {
  try {
    const orv::util::thread::event<boost::exception_ptr> done;
    boost::asio::post(state_->io_service, [this, done] { handle_delete(done); });
    done.wait();
  } catch (...) {
    // Destruction never fails; a failed stop leaves nothing to undo here.
  }
  // A host call that outlives the stop (one that ignores its cancellation)
  // must not answer through the gone service or call gone listeners.
  state_->lifetime->end();
  state_->io_thread.join();
}

unsigned int ServerImpl::get_port() const noexcept { return state_->reported_port.load(); }

Server::Status ServerImpl::get_status() const noexcept { return static_cast<Server::Status>(state_->status.load()); }

boost::asio::io_context& ServerImpl::io_service() noexcept { return state_->io_service; }

void ServerImpl::wait_for(void (ServerImpl::*operation)(const completion_callback&)) {
  if (state_->io_thread.is_current_thread()) {
    throw std::logic_error("can not wait for the server on its own I/O thread");
  }
  // A listener holds the host thread, the command queue's completion thread
  // or a thread inside the logging core; a stop would wait for the requests
  // that need them.
  if (in_listener()) throw std::logic_error("can not wait for the server from a listener; use async_start or async_stop");
  const orv::util::thread::event<boost::exception_ptr> done;
  (this->*operation)(done);
  if (const boost::exception_ptr error = done.wait()) boost::rethrow_exception(error);
}

void ServerImpl::start() { wait_for(&ServerImpl::async_start); }

void ServerImpl::stop() { wait_for(&ServerImpl::async_stop); }

void ServerImpl::async_start(const completion_callback& callback) {
  boost::asio::post(state_->io_service, [this, callback] { handle_start(callback); });
}

void ServerImpl::async_stop(const completion_callback& callback) {
  boost::asio::post(state_->io_service, [this, callback] { handle_stop(callback); });
}

void ServerImpl::handle_start(const completion_callback& callback) {
  State& s = *state_;
  if (s.status != Server::not_running) {
    callback(exception_of(std::logic_error("can not start server unless it is not_running")));
    return;
  }
  if (s.being_deleted) {
    callback(exception_of(std::runtime_error("can not start server while it is being deleted")));
    return;
  }
  s.start_latch.reset();
  s.stop_latch.reset();
  s.stopping_signal->reset();
  s.start_latch.connect(callback);
  s.status = Server::starting;
  try {
    const orv::config::HttpSettings settings = http_service_settings(static_cast<std::uint16_t>(s.requested_port));
    RequestEventFunction request_event = RequestEventEmitter{boost::make_shared<const RequestEventEmitter::Targets>(
        RequestEventEmitter::Targets{s.request_event_signal, s.lifetime})};
    boost::intrusive_ptr<orv::master::request_broker::RequestBroker> broker(new CmdDistributorRequestBroker(
        s.io_service, s.registry, std::move(request_event), s.stopping_signal, s.make_serializers(), s.lifetime,
        s.admission, s.input_budget, s.extension, s.recorder, RequestRecorder::begin_run()));
    boost::intrusive_ptr<orv::master::HttpService> service = orv::master::make_http_service(
        settings, boost::none, s.environment, json::Value(), s.io_context, broker,
        [](const boost::optional<std::string>&, const fl::ustring&) { return true; }, [] { return true; },
        orv::master::front_end::request_forwarding_policy::serve_locally);
    const boost::optional<std::uint16_t> listened = s.environment.http_port();
    s.reported_port = listened ? *listened : static_cast<std::uint16_t>(s.requested_port);
    // Which names are served is said once, at the start: a proxy in front
    // needs the names it passes on in KYZOR_ALLOWED_HOSTS.
    if (const auto logger = s.environment.logger()) {
      logger->log(orv::logging::information, "Listening on " + s.environment.http_address().value_or(settings.address) +
                                                 " port " + std::to_string(s.reported_port.load()) +
                                                 "; Host names served: " + settings.host_rule);
    }
    const auto cors = s.environment.cors_settings();
    if (s.extension) {
      s.extension->listening(s.environment.http_address().value_or(""), static_cast<std::uint16_t>(s.reported_port),
                             cors && cors->allow_any_origin(), settings.allowed_hosts);
    }
    service->start([this](const boost::system::error_code& ec, const orv::master::HttpService::continue_type& resume,
                          const orv::master::HttpService::stop_type& stop) {
      boost::asio::post(state_->io_service, [this, ec, resume, stop] {
        State& s = *state_;
        if (ec) {
          s.status = Server::not_running;
        } else {
          s.status = Server::running;
          s.stop_function = stop;
          try {
            resume([this](const boost::system::error_code& stopped) { on_stopped(stopped); },
                   orv::service::detail::permanent_connection_t());
          } catch (...) {
            // The service runs and can still be stopped through stop_function.
          }
        }
        // The start's callback learns the outcome only now, after continue.
        s.start_latch(exception_for(ec));
      });
    });
  } catch (...) {
    s.status = Server::not_running;
    if (const auto logger = s.environment.logger()) {
      // Named by its "code" attribute too, for listeners that report the
      // failure their own way.
      orv::logging::logger_attribute_map_type attributes = *logger->attributes();
      attributes["code"] = "startup_error";
      orv::logging::logger(std::move(attributes))
          .log(orv::logging::error, "Startup error: " + boost::current_exception_diagnostic_information(true));
    }
    callback(boost::current_exception());
  }
}

void ServerImpl::on_stopped(const boost::system::error_code& ec) {
  boost::asio::post(state_->io_service, [this, ec] {
    try {
      state_->stop_latch(exception_for(ec));
    } catch (const std::logic_error&) {
      // A second report of the same stop; the first one counts.
    }
  });
}

void ServerImpl::handle_stop(const completion_callback& callback) {
  State& s = *state_;
  if (s.status != Server::running) {
    callback(exception_of(std::logic_error("tried to stop when server is not running")));
    return;
  }
  s.status = Server::stopping;
  (*s.stopping_signal)();
  s.stop_latch.connect([this, callback](const boost::exception_ptr& error) {
    state_->status = Server::not_running;
    callback(error);
  });
  orv::master::HttpService::stop_type stop;
  stop.swap(s.stop_function);
  if (stop) stop();
}

void ServerImpl::handle_delete(const completion_callback& callback) {
  State& s = *state_;
  s.being_deleted = true;
  switch (s.status.load()) {
    case Server::not_running:
      callback(boost::exception_ptr());
      break;
    case Server::starting:
      s.start_latch.connect([this, callback](const boost::exception_ptr& error) {
        if (error) {
          callback(error);
        } else {
          handle_stop(callback);
        }
      });
      break;
    case Server::running:
      handle_stop(callback);
      break;
    case Server::stopping:
      s.stop_latch.connect(callback);
      break;
  }
}

ComponentEntry ServerImpl::add_component(const std::string& name, const ComponentDefinition& definition) {
  return detail::add_component(state_->registry, name, definition);
}

Subscription ServerImpl::listen_for_requests(const RequestListener& callback) {
  return Subscription(boost::make_shared<SubscriptionImpl>(
      state_->request_event_signal->connect(guard_request_listener(callback, state_->environment.logger()))));
}

Subscription ServerImpl::listen_for_log_events(const LogListener& callback) {
  return Subscription(boost::make_shared<SubscriptionImpl>(
      state_->log_event_signal->connect(guard_log_listener(callback, state_->environment.logger()))));
}

Subscription ServerImpl::listen_for_records(const RecordListener& callback) {
  RequestRecorder::Connection connection =
      state_->recorder->connect(guard_record_listener(callback, state_->environment.logger()));
  // Held weakly: the subscription must not keep the server's recorder.
  const boost::weak_ptr<RequestRecorder> recorder = state_->recorder;
  return Subscription(boost::make_shared<SubscriptionImpl>(
      std::move(connection.connection), [recorder, id = connection.id] {
        if (const auto live = recorder.lock()) live->disconnect(id);
      }));
}

void ServerImpl::enable_cors(bool enable) {
  if (enable) {
    orv::master::CorsSettings settings;
    settings.allow_any_origin(true);
    state_->environment.cors_settings(settings);
  } else {
    state_->environment.cors_settings(boost::none);
  }
}

void ServerImpl::set_queue_limits(const QueueLimits& limits) { state_->admission->set_limits(limits); }

QueueLimits ServerImpl::get_queue_limits() const noexcept { return state_->admission->limits(); }

QueueStatus ServerImpl::queue_status() const noexcept { return state_->admission->status(); }

void ServerImpl::set_input_budget(const InputBudgetRule& rule) { state_->input_budget->set(rule); }

InputBudgetRule ServerImpl::get_input_budget() const { return state_->input_budget->get(); }

const std::shared_ptr<ServerExtension>& ServerImpl::extension() const noexcept { return state_->extension; }

const boost::shared_ptr<ComponentRegistry>& ServerImpl::registry() const noexcept { return state_->registry; }

orv::master::ServerEnvironment& ServerImpl::environment() noexcept { return state_->environment; }

}  // namespace orv::in_veltra::detail
