/*
 * Keeps an append-only list of events under one mutex, and wakes all waiting streams after each
 * publish or close so that each can copy what it has not sent.
 */
#include "backend/feed_hub.hpp"

namespace zentrel_backend {

void FeedHub::publish(std::string event_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event_json));
  }
  changed_.notify_all();
}

void FeedHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t FeedHub::size() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::optional<std::vector<std::string>> FeedHub::wait_from(std::size_t next,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || events_.size() > next; });
  if (closed_) {
    return std::nullopt;
  }
  // With 5 events and next 3 this copies events 3 and 4; next must not exceed size(), and a
  // timeout gives an empty vector.
  return std::vector<std::string>(events_.begin() + static_cast<std::ptrdiff_t>(next),
                                  events_.end());
}

}  // namespace zentrel_backend
