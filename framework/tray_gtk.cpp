// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported through libdbusmenu-glib. Activate on the item is the primary
// click, which the app-indicator libraries never report.

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "framework/glib_ptr.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/tray.hpp"

namespace framework {
namespace detail {

// The state shared by all copies of a MenuItem. The id is set once in create() and then only read,
// so it needs no lock.
struct MenuItemCore {
  std::string id;
  mutable std::mutex mutex;  // guards text, enabled and the attachment
  std::string text;
  bool enabled = true;
  // Set while a tray shows the item; touched on the main thread only.
  DbusmenuMenuitem* item = nullptr;
  // Empty until export_menu puts the item into a tray; until then a change of text or state is
  // only stored here.
  std::weak_ptr<AppCore> app;
};

// The state behind a tray icon. The bus callbacks get a plain pointer to it, so the application's
// map must hold it until destroy_tray has removed them; calls that wait for an answer hold a weak
// reference instead.
struct TrayCore : std::enable_shared_from_this<TrayCore> {
  std::weak_ptr<AppCore> app;
  std::string id;
  // Kept whole for its icon, menu and callbacks. The tooltip in here is only the first one; the
  // current text is the `tooltip` field.
  TrayOptions options;
  std::string bus_name;
  std::mutex mutex;  // guards tooltip
  std::string tooltip;
  // connection, server and root are released by destroy_tray, on the main
  // thread.
  GObjectPtr<GDBusConnection> connection;
  // For this and the next three ids, 0 means that nothing was registered and destroy_tray has
  // nothing to undo.
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  guint signal_id = 0;
  GObjectPtr<DbusmenuServer> server;
  GObjectPtr<DbusmenuMenuitem> root;
  // Set once and never cleared. Work that reaches the main thread late checks it before using the
  // connection, which is null by then.
  bool destroyed = false;

  // What the desktop makes of the item, followed on the main thread: the
  // unique name of the watcher that owns the watcher's name now (empty when
  // none does), whether it took our registration and whether it reports a
  // host. `watcher_epoch` grows with every change of watcher and
  // `host_query` with every host query, so that late answers are dropped.
  bool name_acquired = false;
  std::string watcher;
  bool registered = false;
  bool host = false;
  std::uint64_t watcher_epoch = 0;
  std::uint64_t host_query = 0;
  // registered && host, for any thread.
  std::atomic<bool> shown{false};
};

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu server exports its menu here and the Menu property reports the same path, so both must
// use this constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls and property reads against this description. The types here must
// match what on_get_property returns, and the item must stay the first interface, as build_on_main
// registers interfaces[0].
constexpr const char* kIntrospection = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
</node>)xml";

// Keeps the bus names of several trays in one process apart: in process 4242 the first two end in
// -4242-1 and -4242-2. A number is not used again after its tray is gone.
std::atomic<int> g_tray_counter{0};

// Builds the list of pixmaps with one entry, or an empty list when there is no icon or its data
// does not fit its size. The result is a floating reference that the receiver takes over.
GVariant* icon_pixmaps(const std::optional<Image>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // Four bytes per pixel: a 16 by 16 icon must have exactly 1024 bytes. The widening to size_t
  // comes before the multiplication, so the product is not computed in a narrower type.
  if (icon && icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    // The item carries ARGB32 in network byte order.
    std::vector<std::uint8_t> argb(icon->rgba.size());
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      // Alpha moves from the end to the front: the RGBA bytes 10 20 30 FF become FF 10 20 30.
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // The bytes are copied into the variant, so `argb` may end with this block.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon->width),
                          static_cast<gint32>(icon->height), bytes);
  }
  return g_variant_builder_end(&builder);
}

// Passes an event to the program's callback if there is one and the application still exists. The
// locked pointer keeps the application alive during the callback.
void deliver_icon_event(TrayCore& tray, const TrayIconEvent& event) {
  auto app = tray.app.lock();
  if (app && tray.options.on_icon_event) {
    tray.options.on_icon_event(AppHandle(app), event);
  }
}

void on_method(GDBusConnection* /*c*/, const gchar* /*sender*/, const gchar* /*path*/,
               const gchar* /*interface*/, const gchar* method, GVariant* /*parameters*/,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto& tray = *static_cast<TrayCore*>(data);
  // Answered before the event is delivered, so the caller on the bus does not wait for the
  // program's callback. The call uses up the invocation, which must not be touched afterwards.
  // Every method gets this empty reply, Scroll included, which has no event.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const std::string name = method;
  if (name == "Activate") {
    deliver_icon_event(tray, tray_event::Click{MouseButton::Left, ButtonState::Up});
  } else if (name == "SecondaryActivate") {
    deliver_icon_event(tray, tray_event::Click{MouseButton::Middle, ButtonState::Up});
  } else if (name == "ContextMenu") {
    deliver_icon_event(tray, tray_event::Click{MouseButton::Right, ButtonState::Up});
  }
}

GVariant* on_get_property(GDBusConnection* /*c*/, const gchar* /*sender*/, const gchar* /*path*/,
                          const gchar* /*interface*/, const gchar* property, GError** /*error*/,
                          gpointer data) {
  auto& tray = *static_cast<TrayCore*>(data);
  const std::string name = property;
  if (name == "Category") {
    return g_variant_new_string("ApplicationStatus");
  }
  if (name == "Id") {
    return g_variant_new_string(tray.id.c_str());
  }
  if (name == "Title") {
    auto app = tray.app.lock();
    return g_variant_new_string(app ? app->settings.product_name.c_str() : "");
  }
  if (name == "Status") {
    return g_variant_new_string("Active");
  }
  if (name == "IconName") {
    return g_variant_new_string("");
  }
  if (name == "IconPixmap") {
    return icon_pixmaps(tray.options.icon);
  }
  if (name == "ToolTip") {
    // set_tooltip may write the text from another thread, so it is copied under the lock and the
    // variant is built without it.
    std::string tooltip;
    {
      std::scoped_lock lock(tray.mutex);
      tooltip = tray.tooltip;
    }
    // The four parts are icon name, pixmaps, title and description; the text travels as the title.
    return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(std::nullopt), tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") {
    // True asks the host to open the menu on a primary click; with No the click can arrive as
    // Activate instead.
    return g_variant_new_boolean(tray.options.menu_on_left_click == MenuOnLeftClick::Yes ? TRUE
                                                                                         : FALSE);
  }
  if (name == "Menu") {
    return g_variant_new_object_path(kMenuPath);
  }
  // Each property in the XML has a branch above, and GDBus turns away names that the XML lacks. A
  // property added there needs a branch here as well.
  return nullptr;
}

// There is no setter because every property is declared read-only.
const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {nullptr}};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

// Must follow each change to one of the values it combines, since other threads read only the
// result.
void update_shown(TrayCore& tray) {
  tray.shown.store(!tray.destroyed && !tray.watcher.empty() && tray.registered && tray.host);
}

// An answer from the watcher, for the tray as it was when the call was made.
struct Pending {
  // Weak, so that an unanswered call does not keep the tray alive.
  std::weak_ptr<TrayCore> tray;
  std::uint64_t watcher_epoch = 0;
  // Left at 0 for a registration, where take_pending does not compare it.
  std::uint64_t host_query = 0;
};

// The tray the answer is still meant for, or null.
std::shared_ptr<TrayCore> take_pending(gpointer data, bool for_host_query) {
  // Takes over the object allocated for the call, so every reply handler must come through here
  // exactly once, for failed calls too, or the object would leak.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto tray = pending->tray.lock();
  // A call sent in epoch 3 is dropped if the watcher has changed since and the epoch is 4. For
  // host queries a newer query, or a signal that already told the state, makes the answer stale in
  // the same way.
  if (!tray || tray->destroyed || tray->watcher_epoch != pending->watcher_epoch ||
      (for_host_query && tray->host_query != pending->host_query)) {
    return nullptr;
  }
  return tray;
}

// Asks the current watcher whether a host is there; the answer arrives later on the main loop and
// ends in update_shown.
void query_host(TrayCore& tray) {
  if (tray.destroyed || tray.watcher.empty()) {
    return;
  }
  // The number is raised before it is stored, so this query is the newest and answers to earlier
  // ones are ignored.
  auto* pending = new Pending{tray.weak_from_this(), tray.watcher_epoch, ++tray.host_query};
  // Sent to the watcher's unique name and not its well-known one, so a successor cannot answer in
  // its place.
  g_dbus_connection_call(
      tray.connection.get(), tray.watcher.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", kWatcherInterface, kHostProperty), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const GPtr<GVariant> reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        auto tray = take_pending(data, true);
        if (tray) {
          bool host = false;
          if (reply != nullptr) {
            GVariant* raw_value = nullptr;
            g_variant_get(reply.get(), "(v)", &raw_value);
            const GPtr<GVariant> value(raw_value);
            // The reply's outer type is checked by the call, but the variant inside may hold
            // anything. A failed call or a value that is not boolean counts as no host.
            host = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                   g_variant_get_boolean(value.get()) != FALSE;
          }
          tray->host = host;
          update_shown(*tray);
        }
      },
      pending);
}

// Needs both our own bus name and a watcher, which may turn up in either order. Both callbacks
// call this, and the one that comes second gets past the check.
void register_with_watcher(TrayCore& tray) {
  if (tray.connection == nullptr || tray.destroyed || !tray.name_acquired || tray.watcher.empty()) {
    return;
  }
  auto* pending = new Pending{tray.weak_from_this(), tray.watcher_epoch, 0};
  g_dbus_connection_call(
      tray.connection.get(), tray.watcher.c_str(), kWatcherPath, kWatcherInterface,
      "RegisterStatusNotifierItem", g_variant_new("(s)", tray.bus_name.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const GPtr<GVariant> reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        if (auto tray = take_pending(data, false)) {
          // The reply carries nothing of use: its arrival is success, and null means that the call
          // failed.
          tray->registered = reply != nullptr;
          update_shown(*tray);
          if (tray->registered) {
            query_host(*tray);
          }
        }
      },
      pending);
}

// A new watcher (or none) owns the watcher's name: everything known of the
// old one is void.
void watcher_changed(TrayCore& tray, const gchar* owner) {
  // An empty name stands for no watcher and stops registration, host queries and signals alike.
  tray.watcher = owner != nullptr ? owner : "";
  // Raised before the new registration is sent, so that call carries the new number while those
  // still under way to the old watcher become stale.
  ++tray.watcher_epoch;
  tray.registered = false;
  tray.host = false;
  update_shown(tray);
  register_with_watcher(tray);
}

// Signals from the watcher's object; only the watcher we follow is heard.
void on_watcher_signal(GDBusConnection* /*c*/, const gchar* sender, const gchar* /*path*/,
                       const gchar* interface, const gchar* signal, GVariant* parameters,
                       gpointer data) {
  auto& tray = *static_cast<TrayCore*>(data);
  // The subscription accepts any sender on the watcher's path, so the unique name is compared
  // here.
  if (tray.destroyed || tray.watcher.empty() || sender == nullptr || tray.watcher != sender) {
    return;
  }
  const std::string_view name(signal);
  const std::string_view iface(interface);
  if (iface == kWatcherInterface && name == "StatusNotifierHostRegistered") {
    ++tray.host_query;  // an answer still on its way is older than this
    tray.host = true;
    update_shown(tray);
  } else if (iface == kWatcherInterface && name == "StatusNotifierHostUnregistered") {
    // Another host may still be there: the watcher knows.
    query_host(tray);
  } else if (iface == "org.freedesktop.DBus.Properties" && name == "PropertiesChanged" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    // The type was checked in the condition above, as g_variant_get needs a value that matches its
    // format.
    const gchar* changed_interface = nullptr;
    GVariant* raw_changed = nullptr;
    const gchar** raw_invalidated = nullptr;
    // "&s" borrows the string from the parameters, while "@a{sv}" hands over a reference that
    // `changed` releases.
    g_variant_get(parameters, "(&s@a{sv}^a&s)", &changed_interface, &raw_changed, &raw_invalidated);
    const GPtr<GVariant> changed(raw_changed);
    // "^a&s" hands over the array only; its strings stay the variant's.
    const GMallocPtr<const gchar*> invalidated(raw_invalidated);
    if (std::string_view(changed_interface) == kWatcherInterface) {
      gboolean host = FALSE;
      // The new value came with the signal and is used directly; raising the query number drops
      // answers that are older than it.
      if (g_variant_lookup(changed.get(), kHostProperty, "b", &host)) {
        ++tray.host_query;
        tray.host = host != FALSE;
        update_shown(tray);
      } else if (invalidated != nullptr && g_strv_contains(invalidated.get(), kHostProperty)) {
        // The signal only said that the value is out of date, so it has to be fetched.
        query_host(tray);
      }
    }
  }
}

// Reports a chosen menu entry to the program. Both pointers are weak, so a late activation finds
// null instead of a freed tray or item.
void on_item_activated(DbusmenuMenuitem* /*item*/, guint /*timestamp*/, gpointer data) {
  auto* pair = static_cast<std::pair<std::weak_ptr<TrayCore>, std::weak_ptr<MenuItemCore>>*>(data);
  auto tray = pair->first.lock();
  auto item = pair->second.lock();
  if (!tray || !item || tray->destroyed) {
    return;
  }
  {
    // The desktop may send a click on an entry that was disabled a moment ago. The lock ends
    // before the callback, which may call set_text or set_enabled on the same item and would
    // otherwise block on this mutex.
    std::scoped_lock lock(item->mutex);
    if (!item->enabled) {
      return;
    }
  }
  auto app = tray->app.lock();
  if (app && tray->options.on_menu_event) {
    tray->options.on_menu_event(AppHandle(app), item->id);
  }
}

// Builds the menu tree and hands it to the menu server. Without a menu it still exports an empty
// root, because the Menu property names the path in either case.
base::Result<void> export_menu(const std::shared_ptr<TrayCore>& tray,
                               const std::shared_ptr<AppCore>& app) {
  tray->server.reset(dbusmenu_server_new(kMenuPath));
  tray->root.reset(dbusmenu_menuitem_new());
  if (tray->options.menu) {
    for (const auto& entry : tray->options.menu->entries()) {
      // The root holds each item; the item core only points at it.
      const GObjectPtr<DbusmenuMenuitem> node(dbusmenu_menuitem_new());
      if (std::holds_alternative<Separator>(entry)) {
        dbusmenu_menuitem_property_set(node.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        const auto& core = std::get<MenuItem>(entry).core();
        // Held while the text is read and the item attached. A set_text on another thread
        // therefore comes either before, and its text is read here, or after, and it finds `app`
        // set and sends an update.
        std::scoped_lock lock(core->mutex);
        dbusmenu_menuitem_property_set(node.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       core->text.c_str());
        dbusmenu_menuitem_property_set_bool(node.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                            core->enabled ? TRUE : FALSE);
        core->item = node.get();
        core->app = app;
        // Owned by the signal connection, whose destroy function below deletes it. Strong pointers
        // here would form a ring from tray to root, node and back to the tray, and none of them
        // would be freed.
        auto* data =
            new std::pair<std::weak_ptr<TrayCore>, std::weak_ptr<MenuItemCore>>(tray, core);
        g_signal_connect_data(
            node.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
            data,
            [](gpointer d, GClosure*) {
              delete static_cast<std::pair<std::weak_ptr<TrayCore>, std::weak_ptr<MenuItemCore>>*>(
                  d);
            },
            static_cast<GConnectFlags>(0));
      }
      // The root takes its own reference, so the node outlives `node` at the end of this round.
      dbusmenu_menuitem_child_append(tray->root.get(), node.get());
    }
  }
  // Set when all entries are in place, so the server starts with the complete menu.
  dbusmenu_server_set_root(tray->server.get(), tray->root.get());
  return base::ok();
}

// Does the work of TrayIcon::build on the main thread: connect, export the object and its menu,
// then follow the watcher and claim a bus name. Registration with the watcher happens later, from
// the callbacks.
base::Result<TrayIcon> build_on_main(const std::shared_ptr<AppCore>& app, TrayOptions options) {
  {
    std::scoped_lock lock(app->mutex);
    if (app->trays.count(options.id) != 0) {
      return base::make_error(fmt::format("a tray icon {} exists already", options.id),
                              base::ErrorKind::AlreadyExists);
    }
  }
  GPtr<GError> error;
  GObjectPtr<GDBusConnection> connection(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_arg(error)));
  if (connection == nullptr) {
    const std::string text = error ? error->message : "no session bus";
    return base::make_error(fmt::format("the session bus cannot be reached: {}", text));
  }
  auto tray = std::make_shared<TrayCore>();
  tray->app = app;
  // The id and the tooltip are copied before the options are moved on the last of these lines.
  tray->id = options.id;
  tray->tooltip = options.tooltip;
  tray->options = std::move(options);
  tray->connection = std::move(connection);
  GDBusConnection* bus = tray->connection.get();
  tray->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++g_tray_counter);

  const GPtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  tray->object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &kVtable,
                                                      tray.get(), nullptr, out_arg(error));
  if (tray->object_id == 0) {
    // The tray goes with its reference to the connection.
    const std::string text = error ? error->message : "unknown error";
    return base::make_error(fmt::format("exporting the tray item: {}", text));
  }
  ZD_TRY(export_menu(tray, app));
  // No sender is given, because the watcher can change while the tray lives; on_watcher_signal
  // does the filtering.
  tray->signal_id = g_dbus_connection_signal_subscribe(bus, nullptr, nullptr, nullptr, kWatcherPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_watcher_signal, tray.get(), nullptr);
  // The name is granted later, through the main loop. By then the object and its menu are
  // exported, so a watcher that is told of the item can read it at once.
  tray->owner_id = g_bus_own_name_on_connection(
      bus, tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto& self = *static_cast<TrayCore*>(data);
        self.name_acquired = true;
        register_with_watcher(self);
      },
      nullptr, tray.get(), nullptr);
  // A watcher that starts later (or restarts) learns of the item as well;
  // one that goes away takes the icon off the screen with it.
  tray->watch_id = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        watcher_changed(*static_cast<TrayCore*>(data), owner);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        watcher_changed(*static_cast<TrayCore*>(data), nullptr);
      },
      tray.get(), nullptr);
  {
    std::scoped_lock lock(app->mutex);
    // This entry keeps the tray alive after the caller has dropped its TrayIcon, which the plain
    // pointers given to the bus depend on.
    app->trays.emplace(tray->id, tray);
  }
  return TrayIcon(tray);
}

// Takes the tray off the bus, once; a second call does nothing. It must run on the main thread,
// where the callbacks run. The flag goes up first, then the registrations are removed, and the
// references are dropped at the end because the removals still need the connection.
void destroy_tray(TrayCore& tray) {
  if (tray.destroyed) {
    return;
  }
  tray.destroyed = true;
  update_shown(tray);
  if (tray.options.menu) {
    for (const auto& entry : tray.options.menu->entries()) {
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        std::scoped_lock lock(item->core()->mutex);
        // Cleared before the root is released below, which may free the node this points to. A
        // later set_text then finds null and leaves the menu alone.
        item->core()->item = nullptr;
      }
    }
  }
  if (tray.watch_id != 0) {
    g_bus_unwatch_name(tray.watch_id);
  }
  if (tray.signal_id != 0) {
    g_dbus_connection_signal_unsubscribe(tray.connection.get(), tray.signal_id);
  }
  if (tray.owner_id != 0) {
    g_bus_unown_name(tray.owner_id);
  }
  if (tray.object_id != 0) {
    g_dbus_connection_unregister_object(tray.connection.get(), tray.object_id);
  }
  tray.server.reset();
  tray.root.reset();
  tray.connection.reset();
}

// Applies a change to the exported item on the main thread, if it is shown.
void update_exported(const std::shared_ptr<MenuItemCore>& core) {
  std::shared_ptr<AppCore> app;
  {
    std::scoped_lock lock(core->mutex);
    // Copied out so that the lock is free before run_on_main, whose lambda takes the same mutex.
    app = core->app.lock();
  }
  // The item is in no tray yet, or the application is gone. The new values stay in the core, where
  // export_menu will read them.
  if (!app) {
    return;
  }
  AppHandle(app).run_on_main([core] {
    std::scoped_lock lock(core->mutex);
    // Text and state are read now and not when the change was made, so after two quick changes
    // both updates send the latest values.
    if (core->item != nullptr) {
      dbusmenu_menuitem_property_set(core->item, DBUSMENU_MENUITEM_PROP_LABEL, core->text.c_str());
      dbusmenu_menuitem_property_set_bool(core->item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                          core->enabled ? TRUE : FALSE);
    }
  });
}

}  // namespace

void destroy_all_trays(AppCore& app) {
  std::map<std::string, std::shared_ptr<TrayCore>, std::less<>> trays;
  {
    std::scoped_lock lock(app.mutex);
    // The map is emptied under the lock and the trays are taken down without it, so the
    // application's mutex is not held during the bus calls.
    trays.swap(app.trays);
  }
  for (auto& [id, tray] : trays) {
    destroy_tray(*tray);
  }
}

}  // namespace detail

base::Result<MenuItem> MenuItem::create(MenuItemOptions options) {
  // The id is all that on_menu_event receives, so an entry without one could not be told apart.
  if (options.id.empty()) {
    return base::make_error("a menu item needs an id", base::ErrorKind::InvalidData);
  }
  auto core = std::make_shared<detail::MenuItemCore>();
  core->id = std::move(options.id);
  core->text = std::move(options.text);
  core->enabled = options.enabled;
  return MenuItem(core);
}

const std::string& MenuItem::id() const { return core_->id; }

std::string MenuItem::text() const {
  std::scoped_lock lock(core_->mutex);
  return core_->text;
}

bool MenuItem::enabled() const {
  std::scoped_lock lock(core_->mutex);
  return core_->enabled;
}

base::Result<void> MenuItem::set_text(std::string text) const {
  {
    std::scoped_lock lock(core_->mutex);
    core_->text = std::move(text);
  }
  // Called after the lock has ended, because update_exported takes the same mutex.
  detail::update_exported(core_);
  return base::ok();
}

base::Result<void> MenuItem::set_enabled(bool enabled) const {
  {
    std::scoped_lock lock(core_->mutex);
    core_->enabled = enabled;
  }
  detail::update_exported(core_);
  return base::ok();
}

base::Result<Menu> Menu::create(std::vector<MenuEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* a = std::get_if<MenuItem>(&entries[i]);
    // Compares each item with those after it and skips separators, which may repeat. With the ids
    // open, quit, open the first and third entries clash and the menu is refused.
    for (std::size_t j = i + 1; a != nullptr && j < entries.size(); ++j) {
      const auto* b = std::get_if<MenuItem>(&entries[j]);
      if (b != nullptr && (b->id() == a->id() || b->core() == a->core())) {
        return base::make_error(fmt::format("the menu holds the item {} twice", a->id()),
                                base::ErrorKind::InvalidData);
      }
    }
  }
  return Menu(std::move(entries));
}

std::optional<MenuItem> Menu::find(std::string_view id) const {
  for (const auto& entry : entries_) {
    if (const auto* item = std::get_if<MenuItem>(&entry); item != nullptr && item->id() == id) {
      // The copy shares its core with the menu's entry, so changing its text changes the entry
      // shown.
      return *item;
    }
  }
  return std::nullopt;
}

base::Result<TrayIcon> TrayIcon::build(const AppHandle& app, TrayOptions options) {
  const auto& core = app.core();
  // The lambda is mutable because it moves the options on, so it can serve one call only.
  return detail::call_on_main<TrayIcon>(core, [core, options = std::move(options)]() mutable {
    return detail::build_on_main(core, std::move(options));
  });
}

const std::string& TrayIcon::id() const { return core_->id; }

std::string TrayIcon::bus_name() const { return core_->bus_name; }

bool TrayIcon::shown_by_host() const { return core_->shown.load(); }

base::Result<void> TrayIcon::set_tooltip(std::string tooltip) const {
  {
    std::scoped_lock lock(core_->mutex);
    // Stored before the signal below is sent: NewToolTip carries no text, and a host that hears it
    // reads the ToolTip property again.
    core_->tooltip = std::move(tooltip);
  }
  // Once the application is gone the caller gets an error, though the text has been stored.
  auto app = core_->app.lock();
  if (!app) {
    return detail::ended_error();
  }
  // The lambda shares the tray, so the core lives until it has run; the tray may have been
  // destroyed meanwhile, hence the check inside.
  auto tray = core_;
  AppHandle(app).run_on_main([tray] {
    if (!tray->destroyed) {
      g_dbus_connection_emit_signal(tray->connection.get(), nullptr, detail::kItemPath,
                                    detail::kItemInterface, "NewToolTip", nullptr, nullptr);
    }
  });
  return base::ok();
}

}  // namespace framework
