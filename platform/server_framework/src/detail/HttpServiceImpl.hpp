// The HTTP service behind make_http_service: the listening core
// (ServiceCore: accepting, the connection limit, the stop) and the handle
// that make_http_service returns (HttpServiceImpl).
//
// Ownership: HttpServiceImpl and the functions it hands out (continue, stop)
// share the ServiceCore; while it stops, the core also keeps itself alive
// until on_stopped is posted. The core holds each open connection by
// shared_ptr until the connection closes (see HttpConnection.hpp).
// Threads: every handler runs on the io_service's one thread.
#pragma once

#include "HttpConnection.hpp"

#include "orv/master/HttpService.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orv::master::detail {

// The listener and the set of open connections; runs the stop.
class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
 public:
  ServiceCore(boost::asio::io_service& io_service, std::shared_ptr<const ServiceConfig> config,
              boost::asio::ip::tcp::acceptor acceptor);
  ~ServiceCore();

  void start(const HttpService::on_started_type& on_started);
  void connection_closed(std::uint64_t id);
  bool sole_connection() const noexcept { return connections_.size() == 1; }
  // The bytes of answers handed over and not yet written (see
  // HttpSettings::max_answer_bytes).
  void hold_answer_bytes(std::size_t bytes);
  void release_answer_bytes(std::size_t bytes) noexcept { held_answer_bytes_ -= bytes; }
  // Why a new request is refused while the answers held are at their bound
  // (noting that one was turned away, which lets stalled answers be shed);
  // empty when they are under it.
  boost::optional<std::string> answers_busy_reason();
  orv::service::work_id_type next_work_id() { return orv::service::work_id_type{next_work_id_++}; }

 private:
  enum class state { created, running, stopping, stopped };

  void accept();
  // Takes `socket` in when there is room, making room if it can (see
  // HttpSettings::max_connections); otherwise keeps it waiting and tries
  // again when a connection closes or shortly after. False when it waits.
  bool admit(boost::asio::ip::tcp::socket& socket);
  void admit_waiting();
  // Closes the connection that ranks lowest for eviction; false when none
  // may be closed. An idle one lingers a little (HttpConnection::evict) out
  // of the count, while fewer than max_lingering() do.
  bool make_room();
  std::size_t max_lingering() const noexcept;
  // While the answers held are at their bound and a request has lately been
  // turned away for it: closes the connections whose answers have stalled,
  // largest first, until the bytes held are under the bound; checks again
  // shortly. An answer is shed only to make room for the others: never
  // while nothing waits for room, never one that moves.
  void shed_stalled_answers();
  void on_continue(const HttpService::on_stopped_type& on_stopped, const HttpService::connection_type& connection);
  void do_stop();
  // Near the end of the stop timeout: unanswered requests get 503.
  void on_stop_timeout();
  // Just before its end: every connection still open is closed.
  void on_stop_deadline();
  void maybe_finish_stop();
  // Runs `action` on every open connection, then maybe_finish_stop().
  void for_each_connection(void (HttpConnection::*action)());

  boost::asio::io_service& io_service_;
  const std::shared_ptr<const ServiceConfig> config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_timer_;
  boost::asio::steady_timer stop_timer_;
  boost::asio::steady_timer room_timer_;    // retries admitting the waiting socket
  boost::asio::steady_timer answer_timer_;  // sheds stalled answers while at the bound
  boost::optional<boost::asio::ip::tcp::socket> waiting_;  // accepted, not yet taken in
  bool room_timer_waiting_ = false;
  bool answer_timer_waiting_ = false;
  std::size_t held_answer_bytes_ = 0;
  // When a request was last turned away for the answers held; unset until then.
  boost::optional<std::chrono::steady_clock::time_point> turned_away_at_;
  std::chrono::steady_clock::time_point stop_deadline_;  // when open connections are closed; set when the stop begins
  state state_ = state::created;
  std::map<std::uint64_t, std::shared_ptr<HttpConnection>> connections_;
  std::map<std::uint64_t, std::shared_ptr<HttpConnection>> lingering_;  // evicted, closing
  std::uint64_t next_connection_id_ = 0;
  std::uint64_t next_work_id_ = 0;
  HttpService::on_stopped_type on_stopped_;
  bool continued_ = false;
  bool on_stopped_posted_ = false;
  std::shared_ptr<ServiceCore> self_while_stopping_;
};

class HttpServiceImpl : public HttpService {
 public:
  explicit HttpServiceImpl(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
  void start(const on_started_type& on_started) override { core_->start(on_started); }

 private:
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace orv::master::detail
