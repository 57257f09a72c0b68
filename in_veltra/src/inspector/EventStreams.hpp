// The inspector's Server-Sent Events streams (GET /_/events): one per
// connected page. An event goes to every stream whose queue has room; a
// stream that cannot keep up loses events, and the next event that fits is
// preceded by a "dropped" event with the number it lost. Publishing never
// waits for a client: it only queues bytes (LocalExchange::write).
//
// Each published event has an id, one more than the last one published,
// from 1, for as long as the streams live (the server's life): a page that
// sees a gap in the ids of its stream knows it missed events. A
// reconnecting page's Last-Event-ID is not replayed from; the page reads
// the history again instead (GET /_/requests), which holds every request
// answered meanwhile.
//
// Ownership: holds the streams' exchanges until they end.
// Thread safety: every operation may be called from any thread; mutex_
// guards the list.
#pragma once

#include "orv/master/request_broker/LocalExchange.hpp"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::in_veltra::detail {

class EventStreams {
 public:
  // The most a stream may have queued; past it, events are dropped.
  static constexpr std::size_t default_queue_limit = 256 * 1024;

  explicit EventStreams(std::size_t queue_limit = default_queue_limit) : queue_limit_(queue_limit) {}

  // Adds a stream whose head has been sent.
  void add(boost::intrusive_ptr<orv::master::request_broker::LocalExchange> stream);
  // Sends `data` (one line of JSON) as an event of type `type` to every
  // stream, drops the streams that ended, and returns how many remain.
  std::size_t publish(std::string_view type, std::string_view data);
  // Ends every stream.
  void end_all();
  // The number of streams, as of the last add or publish. Cheap enough to
  // ask on every request.
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

  // The text of one event; with an id (not 0), the id's line first.
  static std::string event_text(std::string_view type, std::string_view data, std::uint64_t id = 0);

 private:
  struct Stream {
    boost::intrusive_ptr<orv::master::request_broker::LocalExchange> exchange;
    std::uint64_t dropped = 0;  // events lost since the last one sent
  };

  const std::size_t queue_limit_;
  mutable std::mutex mutex_;
  std::vector<Stream> streams_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;    // guarded by mutex_: of the next event published
  std::atomic<std::size_t> count_{0};
};

}  // namespace orv::in_veltra::detail
