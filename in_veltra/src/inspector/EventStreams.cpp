#include "inspector/EventStreams.hpp"

#include <algorithm>

namespace orv::in_veltra::detail {

std::string EventStreams::event_text(std::string_view type, std::string_view data, std::uint64_t id) {
  std::string text;
  text.reserve(type.size() + data.size() + 40);
  if (id != 0) {
    text += "id: ";
    text += std::to_string(id);
    text += '\n';
  }
  text += "event: ";
  text += type;
  text += "\ndata: ";
  text += data;
  text += "\n\n";
  return text;
}

void EventStreams::add(boost::intrusive_ptr<orv::master::request_broker::LocalExchange> stream) {
  const std::lock_guard lock(mutex_);
  streams_.push_back({std::move(stream), 0});
  count_ = streams_.size();
}

std::size_t EventStreams::publish(std::string_view type, std::string_view data) {
  // The id is taken where the event is queued, so that every stream gets
  // the ids in order.
  const std::lock_guard lock(mutex_);
  const std::string text = event_text(type, data, next_id_++);
  for (Stream& stream : streams_) {
    if (stream.exchange->queued_bytes() + text.size() > queue_limit_) {
      ++stream.dropped;
      continue;
    }
    if (stream.dropped > 0) {
      const std::string dropped = event_text("dropped", "{\"dropped\":" + std::to_string(stream.dropped) + "}");
      if (!stream.exchange->write(dropped)) continue;
      stream.dropped = 0;
    }
    stream.exchange->write(text);
  }
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                [](const Stream& stream) { return stream.exchange->ended(); }),
                 streams_.end());
  count_ = streams_.size();
  return streams_.size();
}

void EventStreams::end_all() {
  const std::lock_guard lock(mutex_);
  for (Stream& stream : streams_) stream.exchange->end();
  streams_.clear();
  count_ = 0;
}

}  // namespace orv::in_veltra::detail
