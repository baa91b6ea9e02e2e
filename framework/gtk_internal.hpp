#pragma once

// Shared inside the GTK implementation only: the records behind the public
// handles. Nothing outside framework/ includes this.

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/async.hpp"
#include "framework/compat_gtk.hpp"
#include "framework/glib_ptr.hpp"
#include "framework/rendering.hpp"

namespace framework {

template <>
struct GFree<WebKitUserScript> : GDeleter<&webkit_user_script_unref> {};

}  // namespace framework

namespace framework::detail {

struct WindowCore {
  std::weak_ptr<AppCore> app;
  std::string label;
  WindowOptions options;
  // Main thread only; null once the window is destroyed.
  GtkWindow* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<WindowEventHook> hooks;
  // Server certificates (PEM) the TLS hook accepted, with the number of
  // loads started again for each; main thread only.
  std::map<std::string, int> accepted_certificates;
  // Cancelled main-frame loads started again; main thread only.
  int cancelled_restarts = 0;
  // The last address the navigation hook let the main frame load, and the
  // address the application itself is loading; main thread only.
  std::string main_frame_allowed;
  std::string application_load;
};

struct TrayCore;

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppSettings settings;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  SetupHook setup;
  StateStore state;
  Runtime runtime;
  std::thread::id main_thread;
  std::vector<std::string> argv;
  GObjectPtr<WebKitWebContext> web_context;
  // Decided once at build, from the GL stack the engine will composite on.
  WebViewAcceleration acceleration = WebViewAcceleration::EngineDefault;
  // Made and released by Application::run, which owns it; read and set
  // under `mutex`, since request_exit may come from any thread.
  GMainLoop* loop = nullptr;

  std::mutex mutex;  // guards everything below
  std::deque<std::function<void()>> queue;
  bool loop_ended = false;
  bool exit_requested = false;
  bool restart_requested = false;
  int exit_code = 0;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<TrayCore>, std::less<>> trays;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  // Queues work for the main thread; false when the loop has ended.
  bool post(std::function<void()> work);
  void drain_queue();
  void request_exit(int code, bool restart);
};

base::Error ended_error();

// Runs the query on the main thread and waits for its answer there.
template <class T>
base::Result<T> call_on_main(const std::shared_ptr<AppCore>& app,
                             std::function<base::Result<T>()> query) {
  if (!app) {
    return ended_error();
  }
  if (app->on_main()) {
    return query();
  }
  auto promise = std::make_shared<std::promise<base::Result<T>>>();
  auto future = promise->get_future();
  if (!app->post([promise, query = std::move(query)] { promise->set_value(query()); })) {
    return ended_error();
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return ended_error();
  }
}

base::Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& app,
                                           WindowOptions options);
void destroy_all_windows(AppCore& app);
void destroy_all_trays(AppCore& app);
void register_local_scheme(const std::shared_ptr<AppCore>& app);

// Null for an image whose size does not match its pixels.
GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image);

}  // namespace framework::detail
