#include "orv/in_veltra/Server.hpp"

#include "inspector/InspectorHooks.hpp"
#include "detail/ServerImpl.hpp"

namespace orv::in_veltra {

Server::Server(unsigned int port) : impl_(detail::make_inspected_server(port)) {}

// Defaulted here, where ServerImpl is a complete type, because a std::unique_ptr cannot delete an
// incomplete one.
Server::~Server() = default;

unsigned int Server::get_port() const { return impl_->get_port(); }

Server::Status Server::get_status() const { return impl_->get_status(); }

void Server::start() { impl_->start(); }

void Server::stop() { impl_->stop(); }

void Server::async_start(const completion_callback& callback) { impl_->async_start(callback); }

void Server::async_stop(const completion_callback& callback) { impl_->async_stop(callback); }

ComponentEntry Server::add_component(const std::string& name, const ComponentDefinition& definition) {
  return impl_->add_component(name, definition);
}

// Destroying the returned Subscription does not call cancel(); a caller that wants the listener
// ended calls it explicitly.
Subscription Server::listen_for_requests(const RequestListener& callback) {
  return impl_->listen_for_requests(callback);
}

Subscription Server::listen_for_log_events(const LogListener& callback) {
  return impl_->listen_for_log_events(callback);
}

Subscription Server::listen_for_records(const RecordListener& callback) {
  return impl_->listen_for_records(callback);
}

void Server::enable_cors(bool enable) { impl_->enable_cors(enable); }

void Server::set_queue_limits(const QueueLimits& limits) { impl_->set_queue_limits(limits); }

QueueLimits Server::get_queue_limits() const { return impl_->get_queue_limits(); }

QueueStatus Server::queue_status() const { return impl_->queue_status(); }

void Server::set_input_budget(const InputBudgetRule& rule) { impl_->set_input_budget(rule); }

InputBudgetRule Server::get_input_budget() const { return impl_->get_input_budget(); }

void Server::set_inspector(bool enable) { detail::set_inspector(*impl_, enable); }

void Server::set_history_limits(std::size_t count, std::size_t bytes) {
  detail::set_history_limits(*impl_, count, bytes);
}

bool Server::inspector_enabled() const { return detail::inspector_enabled(*impl_); }

}  // namespace orv::in_veltra
