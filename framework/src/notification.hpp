#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app.hpp"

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

// Desktop notifications. Listeners run on a thread of the facility, never on
// the main thread.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual base::Result<void> show(const Notification& notification) = 0;
  virtual base::Result<void> on_action(NotificationListener listener) = 0;
};

// Registers the facility as std::shared_ptr<Notifications> in the state.
std::unique_ptr<Plugin> notification_plugin();
std::shared_ptr<Notifications> notifications(const AppHandle& app);

}  // namespace framework
