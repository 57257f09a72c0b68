/*
 * Stores the streams, their mutexes, the logger and the profile, CORS and HTTP settings of a
 * server behind one lock. Each setter and getter holds mutex_ for a single field, so one call is
 * atomic but a sequence is not: between out() and out_mutex() another thread may change either.
 */
#include "orv/master/ServerEnvironment.hpp"

#include <utility>

namespace orv::master {

ServerEnvironment::ServerEnvironment() = default;
ServerEnvironment::~ServerEnvironment() = default;

// Only the address is kept, so the stream must outlive every use of the pointer that in() returns.
void ServerEnvironment::in(std::istream& stream) { std::lock_guard lock(mutex_); in_ = &stream; }
void ServerEnvironment::out(std::ostream& stream) { std::lock_guard lock(mutex_); out_ = &stream; }
void ServerEnvironment::err(std::ostream& stream) { std::lock_guard lock(mutex_); err_ = &stream; }
// The caller's mutex is stored, not locked; mutex_ guards just the pointer to it.
void ServerEnvironment::in_mutex(std::mutex& mutex) { std::lock_guard lock(mutex_); in_mutex_ = &mutex; }
void ServerEnvironment::out_mutex(std::mutex& mutex) { std::lock_guard lock(mutex_); out_mutex_ = &mutex; }
void ServerEnvironment::err_mutex(std::mutex& mutex) { std::lock_guard lock(mutex_); err_mutex_ = &mutex; }
void ServerEnvironment::logger(std::shared_ptr<orv::logging::logger> logger) {
  std::lock_guard lock(mutex_);
  // If this drops the last reference to the previous logger, its destructor runs while mutex_ is
  // held.
  logger_ = std::move(logger);
}
void ServerEnvironment::profile_state(ProfileState state) { std::lock_guard lock(mutex_); profile_state_ = state; }
void ServerEnvironment::cors_settings(boost::optional<CorsSettings> settings) {
  std::lock_guard lock(mutex_);
  cors_settings_ = settings;
}

// The lock ends on return and does not cover later use of the stream.
std::istream* ServerEnvironment::in() const { std::lock_guard lock(mutex_); return in_; }
std::ostream* ServerEnvironment::out() const { std::lock_guard lock(mutex_); return out_; }
std::ostream* ServerEnvironment::err() const { std::lock_guard lock(mutex_); return err_; }
std::mutex* ServerEnvironment::in_mutex() const { std::lock_guard lock(mutex_); return in_mutex_; }
std::mutex* ServerEnvironment::out_mutex() const { std::lock_guard lock(mutex_); return out_mutex_; }
std::mutex* ServerEnvironment::err_mutex() const { std::lock_guard lock(mutex_); return err_mutex_; }
std::shared_ptr<orv::logging::logger> ServerEnvironment::logger() const {
  std::lock_guard lock(mutex_);
  // The returned copy shares ownership, so the logger stays alive for the caller even if another
  // thread replaces it.
  return logger_;
}
ProfileState ServerEnvironment::profile_state() const { std::lock_guard lock(mutex_); return profile_state_; }
boost::optional<CorsSettings> ServerEnvironment::cors_settings() const {
  std::lock_guard lock(mutex_);
  return cors_settings_;
}
boost::optional<std::uint16_t> ServerEnvironment::http_port() const {
  std::lock_guard lock(mutex_);
  return http_port_;
}
void ServerEnvironment::http_port(boost::optional<std::uint16_t> port) {
  std::lock_guard lock(mutex_);
  // An empty optional clears the port.
  http_port_ = port;
}
boost::optional<std::string> ServerEnvironment::http_address() const {
  std::lock_guard lock(mutex_);
  // The string is copied before the lock is released, so a concurrent setter cannot change it
  // midway.
  return http_address_;
}
void ServerEnvironment::http_address(boost::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  http_address_ = std::move(address);
}

}  // namespace orv::master
