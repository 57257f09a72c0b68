#include "detail/ServerImpl.hpp"

#include "detail/CmdDistributorRequestBroker.hpp"
#include "detail/GuardedListener.hpp"
#include "detail/HttpServicePolicy.hpp"
#include "detail/ComponentEntryImpl.hpp"
#include "detail/SubscriptionImpl.hpp"
#include "orv/config/HttpSettings.hpp"
#include "orv/logging/logger.hpp"
#include "orv/master/CorsSettings.hpp"
#include "orv/master/ProfileState.hpp"
#include "orv/master/front_end/request_forwarding_policy.hpp"
#include "orv/master/make_http_service.hpp"
#include "orv/service/detail/permanent_connection_t.hpp"
#include "orv/util/thread/event.hpp"

#include "json/Value.hpp"

#include <boost/asio/post.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <iostream>
#include <memory>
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

}  // namespace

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

ServerImpl::ServerImpl(unsigned int port) : ServerImpl(port, &default_serializers) {}

ServerImpl::ServerImpl(unsigned int port, serializers_factory make_serializers)
    : io_context_(io_service_, orv::logging::logger(), "zor-in-veltra"),
      io_thread_(io_service_),
      requested_port_(port),
      reported_port_(port),
      status_(Server::not_running),
      make_serializers_(std::move(make_serializers)),
      registry_(boost::make_shared<ComponentRegistry>()),
      log_event_signal_(boost::make_shared<LogEventSignal>()),
      request_event_signal_(boost::make_shared<RequestEventSignal>()),
      lifetime_(boost::make_shared<ServerLifetime>()),
      log_forwarding_(
          [signal = log_event_signal_, lifetime = lifetime_](const LogEventInfo& info) {
            lifetime->run_if_alive([&] { (*signal)(info); });
          },
          [signal = log_event_signal_] { return !signal->empty(); }),
      stopping_signal_(boost::make_shared<StoppingSignal>()),
      admission_(boost::make_shared<CallAdmission>()),
      input_budget_(boost::make_shared<InputBudgetSetting>()),
      inspector_(Inspector::make(registry_, log_event_signal_, admission_)) {
  environment_.in(input_);
  environment_.out(std::cout);
  environment_.err(std::cerr);
  environment_.in_mutex(in_mutex_);
  environment_.out_mutex(out_mutex_);
  environment_.err_mutex(err_mutex_);
  environment_.logger(std::make_shared<orv::logging::logger>());
  environment_.profile_state(orv::master::ProfileState(0));
}

ServerImpl::~ServerImpl() {
  try {
    const orv::util::thread::event<boost::exception_ptr> done;
    boost::asio::post(io_service_, [this, done] { handle_delete(done); });
    done.wait();
  } catch (...) {
    // Destruction never fails; a failed stop leaves nothing to undo here.
  }
  // A host call that outlives the stop (one that ignores its cancellation)
  // must not answer through the gone service or call gone listeners.
  lifetime_->end();
  io_thread_.join();
}

unsigned int ServerImpl::get_port() const noexcept { return reported_port_.load(); }

Server::Status ServerImpl::get_status() const noexcept { return static_cast<Server::Status>(status_.load()); }

void ServerImpl::wait_for(void (ServerImpl::*operation)(const completion_callback&)) {
  if (io_thread_.is_current_thread()) {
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
  boost::asio::post(io_service_, [this, callback] { handle_start(callback); });
}

void ServerImpl::async_stop(const completion_callback& callback) {
  boost::asio::post(io_service_, [this, callback] { handle_stop(callback); });
}

void ServerImpl::handle_start(const completion_callback& callback) {
  if (status_ != Server::not_running) {
    callback(exception_of(std::logic_error("can not start server unless it is not_running")));
    return;
  }
  if (being_deleted_) {
    callback(exception_of(std::runtime_error("can not start server while it is being deleted")));
    return;
  }
  start_latch_.reset();
  stop_latch_.reset();
  stopping_signal_->reset();
  start_latch_.connect(callback);
  status_ = Server::starting;
  try {
    const orv::config::HttpSettings settings = http_service_settings(static_cast<std::uint16_t>(requested_port_));
    RequestEventFunction request_event = RequestEventEmitter{boost::make_shared<const RequestEventEmitter::Targets>(
        RequestEventEmitter::Targets{request_event_signal_, lifetime_})};
    boost::intrusive_ptr<orv::master::request_broker::RequestBroker> broker(new CmdDistributorRequestBroker(
        io_service_, registry_, std::move(request_event), stopping_signal_, make_serializers_(), lifetime_,
        admission_, input_budget_, inspector_));
    boost::intrusive_ptr<orv::master::HttpService> service = orv::master::make_http_service(
        settings, boost::none, environment_, json::Value(), io_context_, broker,
        [](const boost::optional<std::string>&, const fl::ustring&) { return true; }, [] { return true; },
        orv::master::front_end::request_forwarding_policy::serve_locally);
    const boost::optional<std::uint16_t> listened = environment_.http_port();
    reported_port_ = listened ? *listened : static_cast<std::uint16_t>(requested_port_);
    const auto cors = environment_.cors_settings();
    inspector_->listening(environment_.http_address().value_or(""), static_cast<std::uint16_t>(reported_port_),
                          cors && cors->allow_any_origin());
    service->start([this](const boost::system::error_code& ec,
                          const orv::master::HttpService::continue_type& resume,
                          const orv::master::HttpService::stop_type& stop) { on_started(ec, resume, stop); });
  } catch (...) {
    status_ = Server::not_running;
    if (const auto logger = environment_.logger()) {
      logger->log(orv::logging::error, "Startup error: " + boost::current_exception_diagnostic_information(true));
    }
    callback(boost::current_exception());
  }
}

void ServerImpl::on_started(const boost::system::error_code& ec,
                            const orv::master::HttpService::continue_type& resume,
                            const orv::master::HttpService::stop_type& stop) {
  boost::asio::post(io_service_, [this, ec, resume, stop] {
    if (ec) {
      status_ = Server::not_running;
    } else {
      status_ = Server::running;
      stop_function_ = stop;
      try {
        resume([this](const boost::system::error_code& stopped) { on_stopped(stopped); },
               orv::service::detail::permanent_connection_t());
      } catch (...) {
        // The service runs and can still be stopped through stop_function_.
      }
    }
    // The start's callback learns the outcome only now, after continue.
    start_latch_(exception_for(ec));
  });
}

void ServerImpl::on_stopped(const boost::system::error_code& ec) {
  boost::asio::post(io_service_, [this, ec] {
    try {
      stop_latch_(exception_for(ec));
    } catch (const std::logic_error&) {
      // A second report of the same stop; the first one counts.
    }
  });
}

void ServerImpl::handle_stop(const completion_callback& callback) {
  if (status_ != Server::running) {
    callback(exception_of(std::logic_error("tried to stop when server is not running")));
    return;
  }
  status_ = Server::stopping;
  (*stopping_signal_)();
  stop_latch_.connect([this, callback](const boost::exception_ptr& error) {
    status_ = Server::not_running;
    callback(error);
  });
  orv::master::HttpService::stop_type stop;
  stop.swap(stop_function_);
  if (stop) stop();
}

void ServerImpl::handle_delete(const completion_callback& callback) {
  being_deleted_ = true;
  switch (status_.load()) {
    case Server::not_running:
      callback(boost::exception_ptr());
      break;
    case Server::starting:
      start_latch_.connect([this, callback](const boost::exception_ptr& error) {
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
      stop_latch_.connect(callback);
      break;
  }
}

ComponentEntry ServerImpl::add_component(const std::string& name, const ComponentDefinition& definition) {
  return detail::add_component(registry_, name, definition);
}

Subscription ServerImpl::listen_for_requests(const RequestListener& callback) {
  return Subscription(boost::make_shared<SubscriptionImpl>(
      request_event_signal_->connect(guard_request_listener(callback, environment_.logger()))));
}

Subscription ServerImpl::listen_for_log_events(const LogListener& callback) {
  return Subscription(boost::make_shared<SubscriptionImpl>(
      log_event_signal_->connect(guard_log_listener(callback, environment_.logger()))));
}

void ServerImpl::enable_cors(bool enable) {
  if (enable) {
    orv::master::CorsSettings settings;
    settings.allow_any_origin(true);
    environment_.cors_settings(settings);
  } else {
    environment_.cors_settings(boost::none);
  }
}

}  // namespace orv::in_veltra::detail
