#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace framework {

struct Notification {
  std::string title;
  std::string body;
  // Carried back to the action listeners with the notification.
  std::map<std::string, nlohmann::json> extra;
};

struct NotificationAction {
  // "tap" for a click on the notification itself.
  std::string kind;
  std::optional<Notification> notification;
};
using NotificationListener = std::function<void(const NotificationAction&)>;

// Receives the notification service's error text when it refused a show.
using ShowFailed = std::function<void(const std::string& error)>;

// How fast notifications may reach the desktop. Up to `burst` are shown at
// once, then one more per `interval`. What comes faster is counted instead of
// shown, and the count stands as one summary notification, made by `summary`
// from the number held back so far; while the desktop still shows the
// summary, a later one replaces it with the grown count. Without `summary`,
// notifications over the limit are dropped.
struct FloodLimit {
  std::size_t burst = 3;
  std::chrono::milliseconds interval{1000};
  std::function<Notification(std::size_t held_back)> summary;
};

// Desktop notifications. Listeners run on a thread of the facility, never on
// the main thread.
class Notifications {
 public:
  virtual ~Notifications() = default;
  // Hands the notification over and returns at once, from any thread: it
  // never waits for the notification service. An error comes back here only
  // when nothing can be shown at all; a refusal by the service comes later,
  // to `on_failed`, on the main thread.
  virtual base::Result<void> show(const Notification& notification, ShowFailed on_failed) = 0;
  virtual base::Result<void> on_action(NotificationListener listener) = 0;
  // Replaces the limit; shows already counted keep their place. Any thread.
  virtual void set_flood_limit(FloodLimit limit) = 0;
};

// Registers the facility as std::shared_ptr<Notifications> in the state. It
// speaks org.freedesktop.Notifications on the session bus with asynchronous
// calls only, and listens to the service that owns that name alone.
std::unique_ptr<Plugin> notification_plugin();
std::shared_ptr<Notifications> notifications(const AppHandle& app);

}  // namespace framework
