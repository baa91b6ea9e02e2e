#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentrel_backend {

// The events of the notification feed, shared by every open stream. Events
// are kept for the life of the process (a pretend task at a time, so few);
// each stream remembers how many it has sent.
class FeedHub {
 public:
  void publish(std::string event_json);
  // Ends every stream's wait; later waits return at once.
  void close();
  std::size_t size();

  // Waits until an event after `next` exists, the hub is closed or the time
  // runs out. The events from `next` on, or nothing when closed.
  std::optional<std::vector<std::string>> wait_from(std::size_t next,
                                                    std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool closed_ = false;
};

}  // namespace zentrel_backend
