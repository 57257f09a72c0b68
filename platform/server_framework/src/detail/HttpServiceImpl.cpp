#include "HttpServiceImpl.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace orv::master::detail {
namespace {

using boost::system::error_code;

constexpr std::chrono::milliseconds accept_retry_delay{100};
// How often a client kept waiting at the connection limit is tried again
// (besides whenever a connection closes).
constexpr std::chrono::milliseconds room_retry_delay{100};
// How long a request turned away for the answers held counts as waiting
// for room: twice the Retry-After it was given, so that a client that
// retries as told is still waiting.
constexpr std::chrono::seconds turned_away_wait{2};

}  // namespace

ServiceCore::ServiceCore(boost::asio::io_service& io_service, std::shared_ptr<const ServiceConfig> config,
                         boost::asio::ip::tcp::acceptor acceptor)
    : io_service_(io_service),
      config_(std::move(config)),
      acceptor_(std::move(acceptor)),
      accept_retry_timer_(io_service),
      stop_timer_(io_service),
      room_timer_(io_service),
      answer_timer_(io_service) {}

ServiceCore::~ServiceCore() {
  error_code ignored;
  acceptor_.close(ignored);
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& entry : connections) entry.second->close();
  auto lingering = std::move(lingering_);
  lingering_.clear();
  for (auto& entry : lingering) entry.second->close();
}

void ServiceCore::start(const HttpService::on_started_type& on_started) {
  // Posted, so on_started never runs inside the caller's start(). Only the first start finds the
  // state created; a later one gets already_started and two empty functions.
  boost::asio::post(io_service_, [self = shared_from_this(), on_started] {
    if (self->state_ != state::created) {
      try {
        if (on_started) on_started(boost::asio::error::already_started, {}, {});
      } catch (...) {
      }
      return;
    }
    self->state_ = state::running;
    self->accept();
    HttpService::continue_type continue_fn = [self](const HttpService::on_stopped_type& on_stopped,
                                                    const HttpService::connection_type& connection) {
      boost::asio::post(self->io_service_, [self, on_stopped, connection] { self->on_continue(on_stopped, connection); });
    };
    HttpService::stop_type stop_fn = [self] {
      boost::asio::post(self->io_service_, [self] { self->do_stop(); });
    };
    try {
      if (on_started) on_started(error_code(), continue_fn, stop_fn);
    } catch (...) {
    }
  });
}

void ServiceCore::on_continue(const HttpService::on_stopped_type& on_stopped,
                              const HttpService::connection_type& connection) {
  if (continued_) return;
  continued_ = true;
  on_stopped_ = on_stopped;
  if (connection) {
    // Weak, so that a host that keeps the end function does not keep the core alive with it.
    std::weak_ptr<ServiceCore> weak = shared_from_this();
    HttpService::end_service_type end = [weak] {
      if (auto self = weak.lock()) {
        boost::asio::post(self->io_service_, [self] { self->do_stop(); });
      }
    };
    try {
      connection(end);
    } catch (...) {
    }
  }
  // The stop may have finished before on_stopped was known; the notice held back then goes out
  // now.
  if (state_ == state::stopped) maybe_finish_stop();
}

void ServiceCore::accept() {
  std::weak_ptr<ServiceCore> weak = shared_from_this();
  acceptor_.async_accept([weak](const error_code& ec, boost::asio::ip::tcp::socket socket) {
    const auto self = weak.lock();
    if (!self || self->state_ != state::running) return;
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or a transient failure: try again shortly.
      self->accept_retry_timer_.expires_after(accept_retry_delay);
      self->accept_retry_timer_.async_wait([weak](const error_code& wait_ec) {
        if (wait_ec) return;
        if (auto again = weak.lock()) {
          if (again->state_ == state::running) again->accept();
        }
      });
      return;
    }
    try {
      // A client kept waiting is taken in later; accepting resumes then.
      if (!self->admit(socket)) return;
    } catch (...) {
      // Out of memory for one more connection: that client is dropped.
    }
    try {
      self->accept();
    } catch (...) {
    }
  });
}

bool ServiceCore::admit(boost::asio::ip::tcp::socket& socket) {
  // Each eviction has to take its entry out of connections_, or this loop would not end. With a
  // limit of 100 and 100 open, one eviction leaves 99 and the client fits.
  while (connections_.size() >= config_->settings.max_connections && make_room()) {
  }
  if (connections_.size() >= config_->settings.max_connections) {
    // One slot is enough: no further accept is started while it is filled, so later clients stay
    // in the listen queue.
    waiting_.emplace(std::move(socket));
    if (!room_timer_waiting_) {
      room_timer_waiting_ = true;
      room_timer_.expires_after(room_retry_delay);
      std::weak_ptr<ServiceCore> weak = shared_from_this();
      room_timer_.async_wait([weak](const error_code& ec) {
        if (auto self = weak.lock()) {
          self->room_timer_waiting_ = false;
          if (!ec) self->admit_waiting();
        }
      });
    }
    return false;
  }
  // Ids are not reused, so a late connection_closed for an old id finds nothing.
  const std::uint64_t id = next_connection_id_++;
  auto connection = std::make_shared<HttpConnection>(std::move(socket), config_, weak_from_this(), id);
  // Entered before start(), so that connection_closed finds a connection that closes at once.
  connections_.emplace(id, connection);
  connection->start();
  return true;
}

void ServiceCore::admit_waiting() {
  // The timer and a closing connection can both lead here; the second finds waiting_ empty and
  // returns, which keeps a second accept from being started.
  if (!waiting_ || state_ != state::running) return;
  boost::asio::ip::tcp::socket socket = std::move(*waiting_);
  // Emptied before admit, which fills it again and sees to the next retry when there is still no
  // room.
  waiting_.reset();
  try {
    if (!admit(socket)) return;
  } catch (...) {
    // Out of memory for one more connection: that client is dropped.
  }
  try {
    accept();
  } catch (...) {
  }
}

bool ServiceCore::make_room() {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<HttpConnection> lowest;
  HttpConnection::EvictionRank lowest_rank{};
  for (const auto& entry : connections_) {
    const auto rank = entry.second->eviction_rank(now);
    if (rank && (!lowest || *rank < lowest_rank)) {
      lowest = entry.second;
      lowest_rank = *rank;
    }
  }
  if (!lowest) return false;
  if (lowest_rank.tier == 2) {
    lowest->abort();
  } else if (lingering_.size() < max_lingering()) {
    // Its place is free at once; it stays open a little longer, out of the count.
    const auto it = connections_.find(lowest->id());
    lingering_.insert(connections_.extract(it));
    lowest->evict();
  } else {
    lowest->close();
  }
  return true;
}

std::size_t ServiceCore::max_lingering() const noexcept {
  return std::max<std::size_t>(config_->settings.max_connections / 8, 1);
}

void ServiceCore::hold_answer_bytes(std::size_t bytes) {
  // release_answer_bytes subtracts unchecked, so what is added here must be released exactly once;
  // releasing more would wrap the unsigned count to a huge value and make the service look busy.
  held_answer_bytes_ += bytes;
  if (held_answer_bytes_ < config_->settings.max_answer_bytes || answer_timer_waiting_ || state_ != state::running) {
    return;
  }
  answer_timer_waiting_ = true;
  // With an idle_before_eviction of 8 s, the held answers are looked at every 2 s while they are
  // at the bound.
  answer_timer_.expires_after(config_->settings.idle_before_eviction / 4);
  std::weak_ptr<ServiceCore> weak = shared_from_this();
  answer_timer_.async_wait([weak](const error_code& ec) {
    if (auto self = weak.lock()) {
      self->answer_timer_waiting_ = false;
      if (!ec) self->shed_stalled_answers();
    }
  });
}

void ServiceCore::shed_stalled_answers() {
  if (state_ != state::running) return;
  const auto now = std::chrono::steady_clock::now();
  // Every answer is looked at on every check, so that one whose client
  // reads is seen to move.
  std::vector<std::pair<std::size_t, std::shared_ptr<HttpConnection>>> stalled;
  for (const auto& entry : connections_) {
    const std::size_t bytes = entry.second->stalled_answer_bytes(now, config_->settings.idle_before_eviction);
    if (bytes > 0) stalled.emplace_back(bytes, entry.second);
  }
  if (turned_away_at_ && now - *turned_away_at_ < turned_away_wait) {
    std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [bytes, connection] : stalled) {
      if (held_answer_bytes_ < config_->settings.max_answer_bytes) break;
      connection->abort();
    }
  }
  // Checked again while at the bound (hold_answer_bytes starts the wait).
  hold_answer_bytes(0);
}

boost::optional<std::string> ServiceCore::answers_busy_reason() {
  const std::size_t bound = config_->settings.max_answer_bytes;
  if (held_answer_bytes_ < bound) return boost::none;
  turned_away_at_ = std::chrono::steady_clock::now();
  return "the server holds " + std::to_string(held_answer_bytes_) +
         " bytes of answers that their clients have not read yet, at or past the bound of " + std::to_string(bound) +
         " bytes on the answers it holds at once";
}

void ServiceCore::connection_closed(std::uint64_t id) {
  if (const auto lingering = lingering_.find(id); lingering != lingering_.end()) {
    auto keep = lingering->second;
    lingering_.erase(lingering);
    boost::asio::post(io_service_, [keep] {});
    if (state_ == state::stopping) maybe_finish_stop();
    return;
  }
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // The connection may be the caller; keep it alive until the call returns.
  auto keep = it->second;
  connections_.erase(it);
  boost::asio::post(io_service_, [keep] {});
  if (waiting_ && state_ == state::running) {
    boost::asio::post(io_service_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->admit_waiting();
    });
  }
  if (state_ == state::stopping) maybe_finish_stop();
}

void ServiceCore::do_stop() {
  if (state_ != state::running) return;
  state_ = state::stopping;
  self_while_stopping_ = shared_from_this();
  error_code ignored;
  acceptor_.close(ignored);
  accept_retry_timer_.cancel();
  room_timer_.cancel();
  answer_timer_.cancel();
  waiting_.reset();
  // Connections are closed a little before the end of the stop timeout, so
  // that the stop is over within it; unanswered requests are answered a
  // little before that, so that the answers can go out first.
  const auto timeout = config_->settings.stop_timeout;
  stop_deadline_ = std::chrono::steady_clock::now() + timeout - timeout / 20;
  stop_timer_.expires_at(stop_deadline_ - timeout / 20);
  std::weak_ptr<ServiceCore> weak = shared_from_this();
  stop_timer_.async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_stop_timeout();
  });
  // Evicted connections still lingering have nothing left to answer.
  std::vector<std::shared_ptr<HttpConnection>> lingering;
  for (auto& entry : lingering_) lingering.push_back(entry.second);
  for (auto& connection : lingering) connection->close();
  for_each_connection(&HttpConnection::begin_stop);
}

void ServiceCore::for_each_connection(void (HttpConnection::*action)()) {
  // The action may close the connection, which leaves connections_.
  std::vector<std::shared_ptr<HttpConnection>> connections;
  for (auto& entry : connections_) connections.push_back(entry.second);
  for (auto& connection : connections) ((*connection).*action)();
  maybe_finish_stop();
}

void ServiceCore::on_stop_timeout() {
  if (state_ != state::stopping) return;
  for_each_connection(&HttpConnection::force_stop);
  if (state_ != state::stopping) return;
  // Whatever a host function or a client does, the stop ends at its deadline.
  stop_timer_.expires_at(stop_deadline_);
  std::weak_ptr<ServiceCore> weak = shared_from_this();
  stop_timer_.async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_stop_deadline();
  });
}

void ServiceCore::on_stop_deadline() {
  if (state_ != state::stopping) return;
  for_each_connection(&HttpConnection::close);
}

void ServiceCore::maybe_finish_stop() {
  if (state_ == state::stopping && connections_.empty() && lingering_.empty()) {
    state_ = state::stopped;
    stop_timer_.cancel();
  }
  if (state_ != state::stopped || !continued_ || on_stopped_posted_) return;
  on_stopped_posted_ = true;
  auto self = std::move(self_while_stopping_);
  boost::asio::post(io_service_, [self, on_stopped = std::move(on_stopped_)] {
    try {
      if (on_stopped) on_stopped(error_code());
    } catch (...) {
    }
  });
}

}  // namespace orv::master::detail
