// The tray icon seen from the desktop side: a StatusNotifierWatcher of the
// test's own takes the registration, reads the menu back over dbusmenu and
// clicks the icon and its items.

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "framework/tests/test_app.hpp"
#include "framework/tray.hpp"
#include "tests/support/status_notifier_watcher.hpp"

namespace framework {
namespace {

// Opens a connection of its own instead of the shared one that g_bus_get_sync gives out, so the
// test's calls reach the tray from a separate bus peer, as a desktop's would. The caller owns the
// result and must unref it.
GDBusConnection* private_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

// The defaults matter: a property that the reply leaves out keeps its value here, so an item sent
// without "enabled" counts as enabled.
struct ShownItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// Reads the menu the way a tray host does.
std::vector<ShownItem> read_menu(GDBusConnection* c, const std::string& service) {
  // Parent 0 is the root of the menu, depth -1 asks for the whole tree, and the empty name list
  // asks for every property.
  GVariant* reply = g_dbus_connection_call_sync(
      c, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<ShownItem> items;
  // A failed call and an empty menu look the same to the caller, which therefore checks the size
  // before it relies on the entries.
  if (reply == nullptr) {
    return items;
  }
  guint revision = 0;
  GVariant* root = nullptr;
  // The layout is a tuple of id, properties and children, hence index 2 below. The "@" hands out a
  // new reference to root, so it needs its own unref besides the one for reply.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children travel as an array of variants, so each one is unwrapped once more before its
    // fields can be read. Both layers are references of their own, released at the end of the
    // round.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    ShownItem item;
    GVariant* props = nullptr;
    // The null target skips the item's own children: only the top level of the menu is listed.
    g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
    const gchar* text = nullptr;
    // "&s" lends a pointer into props, so the text is copied into the item before props is
    // released.
    if (g_variant_lookup(props, "label", "&s", &text)) {
      item.label = text;
    }
    // "b" writes a gboolean, which is an int; a C++ bool as the target would be too small.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) {
      item.enabled = enabled != FALSE;
    }
    const gchar* type = nullptr;
    item.separator =
        g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator";
    items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

// Waits up to 5000 ms for the answer, so two calls in a row are handled one after the other. The
// assertion leaves only this helper: after a failure the caller carries on.
void call(GDBusConnection* c, const std::string& service, const char* path, const char* interface,
          const char* method, GVariant* args) {
  GVariant* reply =
      g_dbus_connection_call_sync(c, service.c_str(), path, interface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr) << method;
  g_variant_unref(reply);
}

void click_item(GDBusConnection* c, const std::string& service, int id) {
  call(c, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

// Setup builds the tray, callbacks run on the main thread, and the body runs on the worker that
// run_with starts. Events cross from the callbacks to the body as strings through the channel, so
// their order can be checked. The watcher appears before the application is built, ready to take
// the registration.
TEST(Tray, TheHostSeesTheMenuClicksItAndSeesChangesMadeFromAnotherThread) {
  test_support::TempHome home;
  auto [event_tx, event_rx] = base::make_channel<std::string>();
  zd_test::StatusNotifierWatcher watcher(true);
  ASSERT_TRUE(watcher.connected());
  ASSERT_TRUE(watcher.appear());
  std::optional<MenuItem> status;
  AppBuilder builder;
  builder.setup([&, event_tx = event_tx](const AppHandle& h) -> base::Result<void> {
    status = MenuItem::create({"status", "Zentrel", false}).value();
    auto open = MenuItem::create({"open", "Open Zentrel", true}).value();
    auto quit = MenuItem::create({"quit", "Quit Zentrel", true}).value();
    auto menu = Menu::create({*status, Separator{}, open, quit});
    if (!menu.ok()) {
      return menu.error();
    }
    EXPECT_EQ(menu->find("open")->text(), "Open Zentrel");
    EXPECT_FALSE(menu->find("nothing").has_value());
    TrayOptions options;
    options.id = "zentrel-tray";
    options.tooltip = "Zentrel";
    // Two pixels in one row at four bytes each make the eight bytes given here.
    options.icon = Image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    options.menu = *menu;
    // With No, a left click has to arrive as a Click event instead of opening the menu; the
    // Activate call and the ItemIsMenu check below both depend on it.
    options.menu_on_left_click = MenuOnLeftClick::No;
    options.on_icon_event = [event_tx](const AppHandle& app, const TrayIconEvent& e) {
      EXPECT_TRUE(app.on_main_thread());
      if (const auto* click = std::get_if<tray_event::Click>(&e)) {
        // The enumerators are sent as numbers, so renumbering them changes the "click 0 0"
        // expected below.
        event_tx.send(fmt::format("click {} {}", static_cast<int>(click->button),
                                  static_cast<int>(click->state)));
      }
    };
    options.on_menu_event = [event_tx](const AppHandle& app, const std::string& id) {
      EXPECT_TRUE(app.on_main_thread());
      event_tx.send("menu " + id);
    };
    // The local handle ends with setup, yet the body expects tray_by_id to find the icon: the
    // application must keep it alive.
    auto tray = TrayIcon::build(h, options);
    if (!tray.ok()) {
      return tray.error();
    }
    return base::ok();
  });
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>tray</p>"}}, {}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [&](const AppHandle& h) {
    // A failed assertion here returns from the body only; run_with then still exits the
    // application, so the event loop does not hang.
    ASSERT_TRUE(watcher.wait_for_items(1)) << "the tray never registered";
    const std::string service = watcher.items().front();
    EXPECT_TRUE(h.tray_by_id("zentrel-tray").has_value());
    EXPECT_FALSE(h.tray_by_id("other").has_value());
    GDBusConnection* host = private_connection();

    auto menu = read_menu(host, service);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].label, "Zentrel");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].label, "Open Zentrel");
    EXPECT_TRUE(menu[2].enabled);

    // This is not the main thread.
    ASSERT_TRUE(status->set_text("Zentrel 1.2.3 · running (port 7823)").ok());
    // The change is made on one thread and read back over the bus, so the menu is read again until
    // the new label shows up.
    EXPECT_TRUE(test_support::eventually([&] {
      return read_menu(host, service)[0].label == "Zentrel 1.2.3 · running (port 7823)";
    }));

    call(host, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
         g_variant_new("(ii)", 0, 0));
    auto activated = event_rx.recv_timeout(std::chrono::seconds(30));
    ASSERT_EQ(activated.index(), 0u);
    EXPECT_EQ(std::get<0>(activated), "click 0 0");  // left, up

    // A disabled item gives no event; the next enabled click comes first.
    click_item(host, service, menu[0].id);
    // Were the disabled item to send an event, it would be queued first and the receive below
    // would get "menu status" instead of "menu quit".
    click_item(host, service, menu[3].id);
    auto clicked = event_rx.recv_timeout(std::chrono::seconds(30));
    ASSERT_EQ(clicked.index(), 0u);
    EXPECT_EQ(std::get<0>(clicked), "menu quit");

    GVariant* is_menu = g_dbus_connection_call_sync(
        host, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(is_menu, nullptr);
    GVariant* value = nullptr;
    g_variant_get(is_menu, "(v)", &value);
    EXPECT_FALSE(g_variant_get_boolean(value));
    g_variant_unref(value);
    g_variant_unref(is_menu);
    g_object_unref(host);
  });
}

// Walks one tray through each state in turn: no watcher, a watcher without a host, a host that
// comes, goes and returns, the watcher gone, and a new watcher.
TEST(Tray, IsShownOnlyWhileAWatcherTookItAndReportsAHost) {
  test_support::TempHome home;
  zd_test::StatusNotifierWatcher watcher(false);
  ASSERT_TRUE(watcher.connected());
  AppBuilder builder;
  builder.setup([](const AppHandle& h) -> base::Result<void> {
    auto menu = Menu::create({MenuItem::create({"quit", "Quit", true}).value()});
    if (!menu.ok()) {
      return menu.error();
    }
    TrayOptions options;
    options.id = "zentrel-tray";
    options.icon = Image{1, 1, {255, 0, 0, 255}};
    options.menu = *menu;
    auto tray = TrayIcon::build(h, options);
    return tray.ok() ? base::ok() : base::Result<void>(tray.error());
  });
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>tray</p>"}}, {}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [&](const AppHandle& h) {
    // This one handle is used to the end, so it has to follow every change without being looked up
    // again.
    const auto tray = h.tray_by_id("zentrel-tray");
    ASSERT_TRUE(tray.has_value());
    const auto shown = [&] { return tray->shown_by_host(); };
    const auto hidden = [&] { return !tray->shown_by_host(); };
    // No watcher on the bus.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(tray->shown_by_host());

    // A watcher without a host takes the registration; nobody shows the icon.
    ASSERT_TRUE(watcher.appear());
    ASSERT_TRUE(watcher.wait_for_items(1));
    // Polling for "hidden" would succeed at once, as the icon is hidden already. The fixed wait
    // gives a wrong "shown" time to surface before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(tray->shown_by_host());

    // Hosts come and go.
    watcher.set_host(true);
    EXPECT_TRUE(test_support::eventually(shown));
    watcher.set_host(false);
    EXPECT_TRUE(test_support::eventually(hidden));
    watcher.set_host(true);
    // The icon must be shown at this point, or the wait for "hidden" after the watcher quits would
    // prove nothing.
    EXPECT_TRUE(test_support::eventually(shown));

    // The watcher quits: the icon is gone with it.
    watcher.vanish();
    EXPECT_TRUE(test_support::eventually(hidden));

    // A new watcher with a host appears: the item registers again and shows.
    zd_test::StatusNotifierWatcher next(true);
    ASSERT_TRUE(next.appear());
    // This watcher is a separate object from the first, so an item listed here must come from a
    // second registration.
    EXPECT_TRUE(next.wait_for_items(1)) << "the tray did not register with the new watcher";
    EXPECT_TRUE(test_support::eventually(shown));
  });
}

}  // namespace
}  // namespace framework
