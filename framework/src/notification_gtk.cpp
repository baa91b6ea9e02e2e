// Desktop notifications through libnotify. A click on the notification is
// its "default" action; listeners hear of it as the kind "tap".

#include <libnotify/notify.h>

#include <mutex>
#include <thread>

#include "gtk_internal.hpp"
#include "notification.hpp"

namespace framework {
namespace {

class LibnotifyNotifications;

// The user data of one notification's action. The owner is weak, so a notification still on screen
// does not keep the facility alive; a click after that is dropped.
struct Shown {
  std::weak_ptr<LibnotifyNotifications> owner;
  Notification notification;
};

// Calls to show are passed to the main thread, while clicks leave it again through deliver, on a
// fresh thread. The mutex guards only the listener list. Instances must be held by a shared_ptr,
// because show calls shared_from_this.
class LibnotifyNotifications final : public Notifications,
                                     public std::enable_shared_from_this<LibnotifyNotifications> {
 public:
  explicit LibnotifyNotifications(std::weak_ptr<detail::AppCore> app) : app_(std::move(app)) {}

  base::Result<void> show(const Notification& notification) override {
    auto app = app_.lock();
    if (!app) {
      return detail::ended_error();
    }
    auto self = shared_from_this();
    // libnotify belongs to the main thread; the show waits for its answer.
    auto result = detail::call_on_main<std::monostate>(
        app, [self, notification]() -> base::Result<std::monostate> {
          auto result = self->show_on_main(notification);
          if (!result.ok()) {
            return result.error();
          }
          return std::monostate{};
        });
    if (!result.ok()) {
      return result.error();
    }
    return base::ok();
  }

  base::Result<void> on_action(NotificationListener listener) override {
    std::scoped_lock lock(mutex_);
    listeners_.push_back(std::move(listener));
    return base::ok();
  }

  // Works on a copy of the list, so a listener may itself call on_action without deadlocking on
  // the mutex. Each action gets its own detached thread, which owns its copies and may outlive
  // this object; listeners run in order of registration within one action, but two actions may
  // overlap.
  void deliver(const NotificationAction& action) {
    std::vector<NotificationListener> listeners;
    {
      std::scoped_lock lock(mutex_);
      listeners = listeners_;
    }
    // Listeners never run on the main thread: they may wait for it.
    std::thread([listeners = std::move(listeners), action] {
      for (const auto& l : listeners) {
        l(action);
      }
    }).detach();
  }

 private:
  base::Result<void> show_on_main(const Notification& n) {
    // Initialised at the first show, not when the plug-in is built, so an unreachable service
    // fails that call and not the start.
    if (notify_is_initted() == FALSE) {
      auto app = app_.lock();
      const std::string name = app ? app->settings.product_name : std::string("application");
      if (notify_init(name.c_str()) == FALSE) {
        return base::make_error("the notification service cannot be reached");
      }
    }
    NotifyNotification* shown = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    // Ownership passes to the notification with the action below, whose free function deletes it.
    auto* data = new Shown{weak_from_this(), n};
    notify_notification_add_action(
        shown, "default", "Open",
        [](NotifyNotification*, char* action, gpointer user) {
          auto* s = static_cast<Shown*>(user);
          if (auto owner = s->owner.lock()) {
            owner->deliver(
                NotificationAction{.kind = std::string(action) == "default" ? "tap" : action,
                                   .notification = s->notification});
          }
        },
        data, [](gpointer user) { delete static_cast<Shown*>(user); });
    // The object must outlive the show for its action to arrive; it is let
    // go when the server reports the notification closed.
    g_signal_connect(shown, "closed",
                     G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }),
                     nullptr);
    GError* error = nullptr;
    if (notify_notification_show(shown, &error) == FALSE) {
      // The message is copied before g_clear_error frees it.
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      // A notification that was not shown will not be reported closed, so its reference is dropped
      // here instead.
      g_object_unref(shown);
      return base::make_error(text);
    }
    return base::ok();
  }

  // Weak, so that the facility does not keep the application alive; show returns an error once it
  // is gone.
  std::weak_ptr<detail::AppCore> app_;
  std::mutex mutex_;
  std::vector<NotificationListener> listeners_;
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  base::Result<void> on_build(const AppHandle& app) override {
    // Stored under the interface's pointer type, which must stay the same as the type
    // notifications() looks up.
    app.state().manage<std::shared_ptr<Notifications>>(
        std::make_shared<LibnotifyNotifications>(app.core()));
    return base::ok();
  }
  void on_exit(const AppHandle& /*app*/) override {
    // Nothing was initialised if no notification was ever shown.
    if (notify_is_initted() != FALSE) {
      notify_uninit();
    }
  }
};

}  // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

// Null when the plug-in has not registered the facility, so callers must check.
std::shared_ptr<Notifications> notifications(const AppHandle& app) {
  auto found = app.state().get<std::shared_ptr<Notifications>>();
  return found ? *found : nullptr;
}

}  // namespace framework
