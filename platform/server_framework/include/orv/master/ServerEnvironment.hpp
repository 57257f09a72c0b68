// What a server hands to the HTTP service besides its settings: standard
// streams and their mutexes, the logger, the profile state, the CORS
// settings; and what the service reports back: the port and the address it
// listens on.
//
// Ownership: the environment borrows the streams and mutexes (they outlive
// it and every service made with it) and shares the logger.
// Thread safety: every operation locks an internal mutex, so the
// environment may be read and written from several threads; getters return
// copies.
#pragma once

#include "orv/logging/logger.hpp"
#include "orv/master/CorsSettings.hpp"
#include "orv/master/ProfileState.hpp"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace orv::master {

class ServerEnvironment {
 public:
  // No streams, no logger, profile state 0, no CORS settings, no port.
  ServerEnvironment();
  ServerEnvironment(const ServerEnvironment&) = delete;
  ServerEnvironment& operator=(const ServerEnvironment&) = delete;
  ~ServerEnvironment();

  void in(std::istream& stream);
  void out(std::ostream& stream);
  void err(std::ostream& stream);
  void in_mutex(std::mutex& mutex);
  void out_mutex(std::mutex& mutex);
  void err_mutex(std::mutex& mutex);
  // The logger the service logs through; null means the service makes its
  // own default logger.
  void logger(std::shared_ptr<orv::logging::logger> logger);
  void profile_state(ProfileState state);
  // Present settings switch CORS handling on as they say; absent (the
  // default) means no CORS headers at all.
  void cors_settings(boost::optional<CorsSettings> settings);

  // Null when not set.
  std::istream* in() const;
  std::ostream* out() const;
  std::ostream* err() const;
  std::mutex* in_mutex() const;
  std::mutex* out_mutex() const;
  std::mutex* err_mutex() const;
  std::shared_ptr<orv::logging::logger> logger() const;
  ProfileState profile_state() const;
  boost::optional<CorsSettings> cors_settings() const;

  // The port the most recently made HTTP service listens on; empty before
  // make_http_service succeeded. Set by make_http_service.
  boost::optional<std::uint16_t> http_port() const;
  void http_port(boost::optional<std::uint16_t> port);
  // The address it listens on, as text ("127.0.0.1", "0.0.0.0", "::1");
  // empty before make_http_service succeeded. Set by make_http_service.
  boost::optional<std::string> http_address() const;
  void http_address(boost::optional<std::string> address);

 private:
  mutable std::mutex mutex_;
  std::istream* in_ = nullptr;              // guarded by mutex_
  std::ostream* out_ = nullptr;             // guarded by mutex_
  std::ostream* err_ = nullptr;             // guarded by mutex_
  std::mutex* in_mutex_ = nullptr;          // guarded by mutex_
  std::mutex* out_mutex_ = nullptr;         // guarded by mutex_
  std::mutex* err_mutex_ = nullptr;         // guarded by mutex_
  std::shared_ptr<orv::logging::logger> logger_;  // guarded by mutex_
  ProfileState profile_state_{0};           // guarded by mutex_
  boost::optional<CorsSettings> cors_settings_;   // guarded by mutex_
  boost::optional<std::uint16_t> http_port_;      // guarded by mutex_
  boost::optional<std::string> http_address_;     // guarded by mutex_
};

}  // namespace orv::master
