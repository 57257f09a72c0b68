// The LocalExchange that an HttpConnection hands the broker for a request
// the broker serves itself. It carries the broker's answer, or a stream's
// head and body pieces, over to the connection's I/O thread.
//
// Ownership: held by the connection for its exchange and by the broker as
// long as it writes; refers to the connection weakly.
// Thread safety: the LocalExchange operations may be called from any
// thread; the functions marked "connection" only on the I/O thread. The
// queue fields are guarded by mutex_.
#pragma once

#include "orv/master/request_broker/LocalExchange.hpp"

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orv::master::detail {

// What a LocalExchangeImpl hands its connection, on the connection's I/O
// thread: the answer of the exchange, the head of its stream, and a flush
// of what its stream has queued.
class LocalExchangeTarget {
 public:
  virtual void on_local_answer(std::uint64_t exchange, const request_broker::LocalAnswer& local) = 0;
  virtual void on_stream_begun(std::uint64_t exchange, const request_broker::LocalAnswer& head,
                               const request_broker::StreamHeartbeat& heartbeat) = 0;
  virtual void flush_stream(std::uint64_t exchange) = 0;

 protected:
  ~LocalExchangeTarget() = default;
};

class LocalExchangeImpl : public request_broker::LocalExchange {
 public:
  LocalExchangeImpl(boost::asio::io_service& io_service, std::weak_ptr<LocalExchangeTarget> connection,
                    std::uint64_t exchange, request_broker::LocalRequest request);

  const request_broker::LocalRequest& request() const override { return request_; }
  void answer(request_broker::LocalAnswer answer) override;
  using request_broker::LocalExchange::begin_stream;
  void begin_stream(request_broker::LocalAnswer head, request_broker::StreamHeartbeat heartbeat) override;
  bool write(std::string bytes) override;
  std::size_t queued_bytes() const override;
  void end() override;
  bool ended() const override;

  // Connection: takes the bytes queued so far ("" when none) and lets the
  // next write ask for a flush again.
  std::string take_queued();
  // Connection: `bytes` taken by take_queued have been written.
  void written(std::size_t bytes);
  // Connection: end() was called.
  bool end_requested() const;
  // Connection: the connection no longer serves this exchange.
  void mark_ended() noexcept;

 private:
  // Posts a flush of the stream to the connection, unless one is pending.
  void request_flush();  // requires mutex_ held

  boost::asio::io_service& io_service_;
  const std::weak_ptr<LocalExchangeTarget> connection_;
  const std::uint64_t exchange_;
  const request_broker::LocalRequest request_;
  std::atomic<bool> answered_{false};

  mutable std::mutex mutex_;
  bool streaming_ = false;      // guarded by mutex_
  bool end_requested_ = false;  // guarded by mutex_
  bool ended_ = false;          // guarded by mutex_
  bool flush_posted_ = false;   // guarded by mutex_
  std::string queue_;           // guarded by mutex_
  std::size_t queued_ = 0;      // guarded by mutex_: queue_ and bytes being written
};

}  // namespace orv::master::detail
