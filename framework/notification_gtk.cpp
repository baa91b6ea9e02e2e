// Desktop notifications over org.freedesktop.Notifications on the session
// bus. Every call is asynchronous and made on the main thread, which
// therefore never waits for the notification service, however slow it is. A
// click on the notification is its "default" action; listeners hear of it as
// the kind "tap".

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "framework/glib_ptr.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/notification.hpp"

namespace framework {
namespace {

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kServiceInterface = "org.freedesktop.Notifications";
// Notifications the service may still report actions for; the oldest are
// forgotten first when a service never reports them closed.
constexpr std::size_t kRememberedLimit = 256;

using Clock = std::chrono::steady_clock;

// Public calls move their work to the main thread, where a token bucket decides: offer() either
// sends at once or counts the notification as held back, and a timer later runs flush(), which
// sends one summary for the count. Replies from the service fill shown_, in which on_signal()
// looks up the notification an action belongs to. Callbacks given to GLib hold weak pointers, so
// none of them keeps the object alive or uses it after its end.
class DbusNotifications final : public Notifications,
                                public std::enable_shared_from_this<DbusNotifications> {
 public:
  explicit DbusNotifications(std::weak_ptr<detail::AppCore> app) : app_(std::move(app)) {}

  // On the main thread, while the application is built.
  void start(GDBusConnection* connection) {
    // Takes over the caller's reference, which stop() releases. With null, nothing is subscribed
    // and show() reports the missing bus.
    connection_ = connection;
    if (connection == nullptr) {
      return;
    }
    // weak_from_this() works only once a shared_ptr owns the object, so this cannot move into the
    // constructor. Each registration gets its own heap copy, which GLib frees through free_weak.
    auto* weak = new std::weak_ptr<DbusNotifications>(weak_from_this());
    const auto free_weak = [](gpointer data) {
      delete static_cast<std::weak_ptr<DbusNotifications>*>(data);
    };
    // The sender filter is left open here; on_signal() compares the sender with the current owner
    // of the name instead.
    signal_id_ = g_dbus_connection_signal_subscribe(
        connection, nullptr, kServiceInterface, nullptr, kServicePath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer data) {
          if (auto self = static_cast<std::weak_ptr<DbusNotifications>*>(data)->lock()) {
            self->on_signal(sender, signal, parameters);
          }
        },
        weak, free_weak);
    // The watcher reports the owner's unique bus name, in a form like ":1.42". Signals carry their
    // sender in the same form, so the two can be compared directly.
    watch_id_ = g_bus_watch_name_on_connection(
        connection, kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          if (auto self = static_cast<std::weak_ptr<DbusNotifications>*>(data)->lock()) {
            self->service_owner_ = owner;
          }
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          // Ids mean something only to the service that gave them out. A successor may use the
          // same numbers for other notifications, so the remembered ones are dropped with the
          // owner.
          if (auto self = static_cast<std::weak_ptr<DbusNotifications>*>(data)->lock()) {
            self->service_owner_.clear();
            self->shown_.clear();
            self->summary_id_ = 0;
            self->summary_total_ = 0;
          }
        },
        new std::weak_ptr<DbusNotifications>(weak_from_this()), free_weak);
    // The bucket starts full, so the first burst goes out without waiting.
    last_refill_ = Clock::now();
    tokens_ = static_cast<double>(limit_.burst);
  }

  // On the main thread, during the clean-up.
  void stop() {
    // Removing the source also runs its destroy callback, which frees the weak pointer.
    if (flush_source_ != 0) {
      g_source_remove(flush_source_);
      flush_source_ = 0;
    }
    // Swapping in null before the release makes show() on other threads fail from here on, and
    // makes a second stop() return early.
    GDBusConnection* connection = connection_.exchange(nullptr);
    if (connection == nullptr) {
      return;
    }
    g_dbus_connection_signal_unsubscribe(connection, signal_id_);
    g_bus_unwatch_name(watch_id_);
    g_object_unref(connection);
  }

  base::Result<void> show(const Notification& notification, ShowFailed on_failed) override {
    auto app = app_.lock();
    if (!app) {
      return detail::ended_error();
    }
    if (connection_ == nullptr) {
      return base::make_error("the notification service cannot be reached: no session bus");
    }
    auto self = shared_from_this();
    // The shared pointer keeps the object alive until the posted work has run. The lambda is
    // mutable so that the copy and the callback can be moved on.
    auto work = [self, copy = Notification(notification),
                 on_failed = std::move(on_failed)]() mutable {
      self->offer(std::move(copy), std::move(on_failed));
    };
    if (app->on_main()) {
      work();
    } else if (!app->post(std::move(work))) {
      return detail::ended_error();
    }
    return base::ok();
  }

  base::Result<void> on_action(NotificationListener listener) override {
    // Listeners are added from any thread while deliver() copies the list on the main thread.
    std::scoped_lock lock(mutex_);
    listeners_.push_back(std::move(listener));
    return base::ok();
  }

  void set_flood_limit(FloodLimit limit) override {
    auto app = app_.lock();
    if (!app) {
      return;
    }
    auto self = shared_from_this();
    // limit_ belongs to the main thread, so the new value travels there. The refill after the
    // change caps the tokens at the new burst: 3 tokens under a new burst of 1 become 1.
    auto work = [self, limit = std::move(limit)]() mutable {
      self->limit_ = std::move(limit);
      self->refill();
    };
    if (app->on_main()) {
      work();
    } else {
      (void)app->post(std::move(work));
    }
  }

 private:
  // Everything below runs on the main thread.

  void refill() {
    // Adds one token per interval passed, in fractions, up to the burst. With an interval of 1000
    // ms and a burst of 3, 0.25 tokens grow to 2.75 after 2500 ms and stop at 3 after 10 seconds.
    const auto now = Clock::now();
    // At least 1 ms, so that an interval of zero does not divide by zero.
    const double interval = static_cast<double>(std::max<std::int64_t>(limit_.interval.count(), 1));
    const double gained =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count()) /
        interval;
    tokens_ = std::min(static_cast<double>(limit_.burst), tokens_ + gained);
    last_refill_ = now;
  }

  // With a burst of 3 and a full bucket, five shows in a row send three at once; the other two are
  // counted and come out as summary(2) when the timer fires.
  void offer(Notification notification, ShowFailed on_failed) {
    refill();
    // While some are held back, later ones join them, so that the summary
    // keeps up and nothing overtakes it.
    if (held_back_ == 0 && tokens_ >= 1.0) {
      tokens_ -= 1.0;
      send(std::move(notification), 0, false, std::move(on_failed));
      return;
    }
    // Dropped here without a call to on_failed.
    if (!limit_.summary) {
      return;
    }
    ++held_back_;
    // One summary stands for many shows, so only the first callback is kept and a refusal is
    // reported once.
    if (!summary_failed_) {
      summary_failed_ = std::move(on_failed);
    }
    schedule_flush();
  }

  void schedule_flush() {
    // One pending timer is enough: flush() takes everything held back by then.
    if (flush_source_ != 0) {
      return;
    }
    // Waits for the missing part of a token: at 0.25 tokens and 1000 ms this gives 750 + 1 ms. The
    // extra millisecond makes up for the cut-off fraction, so the timer does not fire just too
    // early.
    const double missing = std::max(0.0, 1.0 - tokens_);
    const auto wait =
        static_cast<guint>(missing * static_cast<double>(limit_.interval.count())) + 1;
    auto* weak = new std::weak_ptr<DbusNotifications>(weak_from_this());
    flush_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, wait,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<DbusNotifications>*>(data)->lock()) {
            // The source ends with this call. Its id is cleared first so that flush() can set a
            // new timer and stop() does not remove a source that is gone.
            self->flush_source_ = 0;
            self->flush();
          }
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<DbusNotifications>*>(data); });
  }

  void flush() {
    refill();
    if (held_back_ == 0) {
      return;
    }
    // The limit may have changed since the timer was set, so the tokens are checked again.
    if (tokens_ < 1.0) {
      schedule_flush();
      return;
    }
    tokens_ -= 1.0;
    // The total keeps growing while the summary is on screen: 2 held back and later 3 more make a
    // summary of 5 that replaces the first.
    summary_total_ += held_back_;
    held_back_ = 0;
    ShowFailed on_failed = std::move(summary_failed_);
    // A moved-from std::function is in an unspecified state; offer() tests it for emptiness, so it
    // is reset.
    summary_failed_ = nullptr;
    // A limit set in the meantime may have no summary, and calling an empty std::function throws.
    if (limit_.summary) {
      send(limit_.summary(summary_total_), summary_id_, true, std::move(on_failed));
    }
  }

  // What the reply handler needs, since the call returns before the service answers. The handler
  // owns and frees it.
  struct Call {
    std::weak_ptr<DbusNotifications> owner;
    Notification notification;
    bool summary = false;
    ShowFailed on_failed;
  };

  // A `replaces` of 0 asks for a new notification; another id makes the service update that one in
  // place.
  void send(Notification notification, std::uint32_t replaces, bool summary, ShowFailed on_failed) {
    GDBusConnection* connection = connection_.load();
    if (connection == nullptr) {
      return;
    }
    auto app = app_.lock();
    const std::string app_name = app ? app->settings.product_name : std::string();
    // Pairs of action key and label, ended by null. The key "default" stands for a click on the
    // notification itself.
    const gchar* const actions[] = {"default", "Open", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The variant copies the strings, so the notification may be moved into the Call afterwards,
    // but not before. The -1 leaves the expiry time to the service.
    GVariant* args =
        g_variant_new("(susss^asa{sv}i)", app_name.c_str(), replaces, "",
                      notification.title.c_str(), notification.body.c_str(), actions, &hints, -1);
    auto* call = new Call{weak_from_this(), std::move(notification), summary, std::move(on_failed)};
    g_dbus_connection_call(
        connection, kServiceName, kServicePath, kServiceInterface, "Notify", args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Taking ownership first frees the Call on each return path, also when the facility is
          // already gone.
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GPtr<GError> error;
          const GPtr<GVariant> reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_arg(error)));
          auto self = call->owner.lock();
          if (reply == nullptr) {
            std::string text = error ? error->message : "unknown error";
            if (self && call->on_failed) {
              call->on_failed(text);
            }
            return;
          }
          guint32 id = 0;
          g_variant_get(reply.get(), "(u)", &id);
          if (self) {
            self->remember(id, std::move(call->notification), call->summary);
          }
        },
        call);
  }

  // A replaced summary normally keeps its id, so the id is first taken out of the order and then
  // added again as the newest; it must not stand there twice.
  void remember(std::uint32_t id, Notification notification, bool summary) {
    if (summary) {
      summary_id_ = id;
    }
    shown_order_.erase(std::remove(shown_order_.begin(), shown_order_.end(), id),
                       shown_order_.end());
    shown_order_.push_back(id);
    shown_[id] = std::move(notification);
    while (shown_order_.size() > kRememberedLimit) {
      shown_.erase(shown_order_.front());
      shown_order_.erase(shown_order_.begin());
    }
  }

  void on_signal(const gchar* sender, const gchar* signal, GVariant* parameters) {
    // Only the service that owns the name speaks for our notifications.
    if (sender == nullptr || service_owner_.empty() || service_owner_ != sender) {
      return;
    }
    const std::string_view name(signal);
    // The type is checked first because g_variant_get() requires a value that matches its format
    // string.
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      // "&s" borrows the text from `parameters`, so the key is valid only as long as that is; the
      // action gets its own copy.
      g_variant_get(parameters, "(u&s)", &id, &key);
      auto it = shown_.find(id);
      // The service may signal ids of other programs' notifications too; those are not in the map
      // and are ignored.
      if (it != shown_.end()) {
        deliver(NotificationAction{.kind = std::string(key) == "default" ? "tap" : key,
                                   .notification = it->second});
      }
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      shown_.erase(id);
      shown_order_.erase(std::remove(shown_order_.begin(), shown_order_.end(), id),
                         shown_order_.end());
      // With the summary gone, the next one starts a new count as a new notification.
      if (id == summary_id_) {
        summary_id_ = 0;
        summary_total_ = 0;
      }
    }
  }

  void deliver(const NotificationAction& action) {
    // The thread gets copies of the list and the action and does not touch this object, which may
    // end before the listeners do. Listeners of one action run in turn; those of two actions may
    // overlap.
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

  std::weak_ptr<detail::AppCore> app_;
  // Set while the app is built, cleared during its clean-up. The one
  // reference start() takes over and stop() gives back stays a raw pointer:
  // show() reads it on any thread, so it is atomic.
  std::atomic<GDBusConnection*> connection_{nullptr};
  std::mutex mutex_;  // guards listeners_
  std::vector<NotificationListener> listeners_;

  // Main thread only.
  guint signal_id_ = 0;
  guint watch_id_ = 0;
  // Empty while nobody owns the name; on_signal() then rejects every signal.
  std::string service_owner_;
  std::map<std::uint32_t, Notification> shown_;
  // The keys of shown_ by age, oldest first, for trimming in remember().
  std::vector<std::uint32_t> shown_order_;
  FloodLimit limit_;
  double tokens_ = 0;
  Clock::time_point last_refill_;
  // Counted since the last summary; flush() moves it into summary_total_.
  std::size_t held_back_ = 0;
  ShowFailed summary_failed_;
  guint flush_source_ = 0;
  std::uint32_t summary_id_ = 0;
  std::size_t summary_total_ = 0;
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  base::Result<void> on_build(const AppHandle& app) override {
    // The shared pointer must exist before start(), which takes weak pointers from it.
    facility_ = std::make_shared<DbusNotifications>(app.core());
    // Without a session bus every show fails; the program goes on.
    facility_->start(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    app.state().manage<std::shared_ptr<Notifications>>(facility_);
    return base::ok();
  }
  // The object may outlive this call through the state's shared pointer; after stop() its show()
  // returns an error.
  void on_exit(const AppHandle& /*app*/) override {
    if (facility_) {
      facility_->stop();
    }
  }

 private:
  std::shared_ptr<DbusNotifications> facility_;
};

}  // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

// Null when the facility has not been registered.
std::shared_ptr<Notifications> notifications(const AppHandle& app) {
  auto found = app.state().get<std::shared_ptr<Notifications>>();
  return found ? *found : nullptr;
}

}  // namespace framework
