// Desktop notifications against the session's real notification daemon.

#include "framework/notification.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/tests/test_app.hpp"

namespace framework {
namespace {

using namespace std::chrono_literals;

// Every Notify call this process sends, and the ids the daemon gives back,
// as the connection itself sees them.
class NotifyLog {
 public:
  // The serial ties the daemon's later reply to this call, as the reply itself names no
  // notification text.
  struct Sent {
    std::uint32_t serial = 0;
    std::uint32_t replaces = 0;
    std::string title;
    std::string body;
  };

  explicit NotifyLog(GDBusConnection* connection) : connection_(connection) {
    // The filter holds a bare pointer to this log, so the log must not move and must remove the
    // filter before it goes away. Copying is ruled out for the same reason.
    filter_ = g_dbus_connection_add_filter(connection_, on_message, this, nullptr);
  }
  ~NotifyLog() { g_dbus_connection_remove_filter(connection_, filter_); }
  NotifyLog(const NotifyLog&) = delete;
  NotifyLog& operator=(const NotifyLog&) = delete;

  std::vector<Sent> sent() {
    std::scoped_lock lock(mutex_);
    return sent_;
  }
  std::set<std::uint32_t> ids() {
    std::scoped_lock lock(mutex_);
    return ids_;
  }

 private:
  // On the connection's worker thread.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    auto& self = *static_cast<NotifyLog*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    // The lock covers both branches, since the test thread copies the same two containers through
    // sent() and ids().
    std::scoped_lock lock(self.mutex_);
    if (incoming == FALSE &&
        g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && body != nullptr) {
        Sent sent;
        sent.serial = g_dbus_message_get_serial(message);
        const gchar* title = nullptr;
        const gchar* text = nullptr;
        // The format "&s" lends a pointer into the message instead of a copy, so the texts are
        // copied into strings before the message is handed on.
        g_variant_get_child(body, 1, "u", &sent.replaces);
        g_variant_get_child(body, 3, "&s", &title);
        g_variant_get_child(body, 4, "&s", &text);
        sent.title = title;
        sent.body = text;
        self.sent_.push_back(sent);
      }
    } else if (incoming != FALSE &&
               g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
               body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      // Other calls on this shared connection may also be answered with a single number. An id is
      // kept only if the reply's serial belongs to a recorded Notify call.
      const std::uint32_t reply_to = g_dbus_message_get_reply_serial(message);
      for (const Sent& s : self.sent_) {
        if (s.serial == reply_to) {
          std::uint32_t id = 0;
          g_variant_get(body, "(u)", &id);
          self.ids_.insert(id);
        }
      }
    }
    // Handing the message back lets it go on its way unchanged; a null here would drop it.
    return message;
  }

  GDBusConnection* connection_;
  guint filter_ = 0;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::set<std::uint32_t> ids_;
};

TEST(Notifications, AFloodShowsABoundedNumberAndNeverHoldsUpTheMainThread) {
  test_support::TempHome home;
  AppBuilder builder;
  builder.plugin(notification_plugin());
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>n</p>"}}, {}));
  ASSERT_TRUE(app.ok());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  test_support::run_with(*app, [&](const AppHandle& h) {
    auto facility = notifications(h);
    ASSERT_NE(facility, nullptr);
    // With a burst of 3, the first three of the thousand shows go out at once and the other 997
    // are held back. The summary function is given that number, hence the body "997 more".
    facility->set_flood_limit(FloodLimit{
        .burst = 3, .interval = 1000ms, .summary = [](std::size_t held_back) {
          return Notification{
              .title = "Flood summary", .body = fmt::format("{} more", held_back), .extra = {}};
        }});
    NotifyLog log(bus);
    std::atomic<int> failures{0};
    const auto flood_start = std::chrono::steady_clock::now();

    // A thousand finished tasks at once, shown from the main thread.
    auto [done_tx, done_rx] = base::make_channel<int>();
    // The shows run on the main thread while the test waits on the channel. Index 0 of the
    // received variant means that a value came, and anything else means a timeout or a closed
    // channel.
    h.run_on_main([&, done_tx = done_tx] {
      for (int i = 0; i < 1000; ++i) {
        auto shown = facility->show(
            Notification{.title = fmt::format("flood {}", i), .body = "Task failed.", .extra = {}},
            [&](const std::string&) { ++failures; });
        EXPECT_TRUE(shown.ok());
      }
      done_tx.send(1);
    });
    // A main thread that waited for the daemon on every show would take
    // minutes here.
    ASSERT_EQ(done_rx.recv_timeout(30s).index(), 0U) << "the shows held up the main thread";
    auto [echo_tx, echo_rx] = base::make_channel<int>();
    // A second job queued after the flood shows that the main loop is back to taking work.
    h.run_on_main([echo_tx = echo_tx] { echo_tx.send(1); });
    EXPECT_EQ(echo_rx.recv_timeout(10s).index(), 0U) << "the main thread does not answer";

    // The rest are folded into one summary once the limit allows.
    EXPECT_TRUE(test_support::eventually(
        [&] {
          auto sent = log.sent();
          return !sent.empty() && sent.back().body == "997 more";
        },
        std::chrono::seconds(20)));
    // The pause is longer than the interval of 1000 ms, so a surplus summary would have time to go
    // out and be counted below.
    std::this_thread::sleep_for(1500ms);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - flood_start)
                             .count();
    const auto sent = log.sent();
    ASSERT_GE(sent.size(), 4U);
    // The bound allows the burst, one message for each full second and one more because the
    // seconds are rounded down. After 2.6 seconds that is 3 + 2 + 1 = 6.
    EXPECT_LE(sent.size(), 3U + static_cast<std::size_t>(seconds) + 1U);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sent[i].title, fmt::format("flood {}", i));
    }
    for (std::size_t i = 3; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].title, "Flood summary") << i;
    }
    EXPECT_EQ(failures.load(), 0);
    // The daemon showed them; take them off the screen again, so that no
    // other test's click lands on one.
    EXPECT_TRUE(test_support::eventually([&] { return log.ids().size() >= 4; }));
    // The loop walks over a copy, so the log's mutex is free during the calls. The replies pass
    // through the filter, which takes that mutex on the worker thread, and holding it here would
    // block them.
    for (const std::uint32_t id : log.ids()) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // No error is asked for, so a call that fails simply yields null, and a notification that is
      // already gone does not fail the test.
      if (reply != nullptr) {
        g_variant_unref(reply);
      }
    }
  });
  g_object_unref(bus);
}

}  // namespace
}  // namespace framework
