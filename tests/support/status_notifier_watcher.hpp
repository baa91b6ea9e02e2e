// A StatusNotifierWatcher of the tests' own, as a desktop's tray host runs
// it: it takes item registrations, tells whether a host is there
// (IsStatusNotifierHostRegistered and the StatusNotifierHost* signals), and
// can go away and come back. It runs on a thread and a connection of its own,
// so it works beside any application under test.
//
// Only one program on a bus can hold the watcher's name: a second test
// program waits in the bus's queue for it until the first lets it go.
#pragma once

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zd_test {

class StatusNotifierWatcher {
 public:
  static constexpr const char* kName = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kPath = "/StatusNotifierWatcher";

  // Starts without the name; appear() takes it.
  explicit StatusNotifierWatcher(bool host) : host_(host) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      g_main_context_push_thread_default(context_);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      started.set_value();
      g_main_loop_run(loop_);
      if (connection_ != nullptr) {
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      g_main_context_pop_thread_default(context_);
    });
    ready.wait();
  }

  ~StatusNotifierWatcher() {
    if (owner_id_ != 0 || object_id_ != 0) {
      vanish();
    }
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // Exports the watcher and takes its name; false when the name did not come
  // within `limit` (another program kept it).
  bool appear(std::chrono::seconds limit = std::chrono::seconds(120)) {
    run([this] {
      static const char* const kXml = R"xml(<node>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>)xml";
      static const GDBusInterfaceVTable kVtable = {on_call, on_get_property, nullptr, {nullptr}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      object_id_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0],
                                                     &kVtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      owned_ = false;
      owner_id_ = g_bus_own_name_on_connection(
          connection_, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<StatusNotifierWatcher*>(data);
            std::scoped_lock lock(self->mutex_);
            self->owned_ = true;
            self->changed_.notify_all();
          },
          nullptr, this, nullptr);
    });
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return owned_; });
  }

  // Lets the name go and withdraws the object, as a tray host that quits.
  void vanish() {
    run([this] {
      if (owner_id_ != 0) {
        g_bus_unown_name(owner_id_);
        owner_id_ = 0;
      }
      if (object_id_ != 0) {
        g_dbus_connection_unregister_object(connection_, object_id_);
        object_id_ = 0;
      }
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    });
    std::scoped_lock lock(mutex_);
    owned_ = false;
  }

  // A host starts or stops, with the signal a watcher sends for it.
  void set_host(bool host) {
    run([this, host] {
      {
        std::scoped_lock lock(mutex_);
        host_ = host;
      }
      g_dbus_connection_emit_signal(
          connection_, nullptr, kPath, kName,
          host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
          nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    });
  }

  // The items this process registered, oldest first.
  std::vector<std::string> items() {
    std::scoped_lock lock(mutex_);
    return items_;
  }

  // Waits until this process has registered `count` items in all.
  bool wait_for_items(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return items_.size() >= count; });
  }

 private:
  // Runs the work on the watcher's thread and waits for it.
  void run(std::function<void()> work) {
    struct Call {
      std::function<void()> work;
      std::promise<void> done;
    };
    auto* call = new Call{std::move(work), {}};
    auto done = call->done.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->work();
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    done.wait();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // Other test programs on this bus register their icons here too.
      const std::string own = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
      if (std::string_view(service).starts_with(own)) {
        std::scoped_lock lock(self->mutex_);
        self->items_.emplace_back(service);
        self->changed_.notify_all();
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    const std::string_view name(property);
    std::scoped_lock lock(self->mutex_);
    if (name == "IsStatusNotifierHostRegistered") {
      return g_variant_new_boolean(self->host_ ? TRUE : FALSE);
    }
    if (name == "ProtocolVersion") {
      return g_variant_new_int32(0);
    }
    if (name == "RegisteredStatusNotifierItems") {
      return g_variant_new_strv(nullptr, 0);
    }
    return nullptr;
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  guint object_id_ = 0;
  guint owner_id_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool host_ = false;
  bool owned_ = false;
  std::vector<std::string> items_;
};

}  // namespace zd_test
