#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace framework {

struct Size {
  int width = 0;
  int height = 0;
};

// The URL of the built-in pages; their paths are resolved against it.
inline constexpr const char* kLocalOrigin = "zentrel-app://localhost";
inline constexpr const char* kLocalScheme = "zentrel-app";

// Decides one navigation of the window's main frame: true lets it load the
// URL. Frames inside the page load by the engine's own rules and never reach
// it.
using NavigationHook = std::function<bool(const std::string& url)>;
// Receives every request for a new window (window.open and target=_blank
// links alike); no window is ever opened for it.
using NewWindowHook = std::function<void(const std::string& url)>;

// Decides a certificate the engine refused for a load of the window's main
// frame, given the page's URL and the chain the server presented (PEM, the
// server's own certificate first). Accept makes the window take exactly that
// certificate for the URL's host and load the URL again; Refuse leaves the
// load failed, without the engine's error page.
enum class TlsVerdict { Accept, Refuse };
using TlsErrorHook =
    std::function<TlsVerdict(const std::string& url, const std::vector<std::string>& chain_pem)>;

namespace window_event {
// A close request. Unless a hook calls prevent(), the window is destroyed.
struct CloseRequested {
  void prevent() const { *prevented = true; }
  std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
};
struct Focused {
  bool focused = false;
};
struct Destroyed {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::CloseRequested, window_event::Focused, window_event::Destroyed>;
using WindowEventHook = std::function<void(const WindowEvent&)>;

struct WindowOptions {
  std::string label;
  // Path of the built-in page first shown, resolved against kLocalOrigin.
  std::string initial_page = "index.html";
  std::string title;
  // Inner size in logical pixels.
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  // Scripts run in the main frame of every document, before the page's own
  // scripts (after the framework's page API).
  std::vector<std::string> init_scripts;
  // Absent: every main-frame navigation is allowed.
  NavigationHook on_navigation;
  // Absent: new-window requests are dropped.
  NewWindowHook on_new_window;
  // Absent: a refused certificate shows the engine's own error page.
  TlsErrorHook on_tls_error;
};

namespace detail {
struct WindowCore;
}

// A cloneable handle to one web-view window, usable from any thread. Changes
// called off the main thread are carried to it and return at once; queries
// wait there for the answer. Operations on a window that has been destroyed,
// or after the event loop has ended, fail.
class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  const std::string& label() const;

  base::Result<void> navigate(const std::string& url) const;
  base::Result<std::string> url() const;
  base::Result<void> show() const;
  base::Result<void> unminimize() const;
  base::Result<void> set_focus() const;
  base::Result<void> hide() const;
  base::Result<bool> is_visible() const;
  base::Result<bool> is_focused() const;
  // Runs the script in the main frame's page world; its result is dropped.
  base::Result<void> eval(const std::string& script) const;
  // The toolkit's window object (a GtkWindow* on GTK), or null once destroyed.
  // Only for use on the main thread.
  void* native_handle() const;
  // Adds a hook for this window's events; hooks run on the main thread in the
  // order they were added.
  void on_window_event(WindowEventHook hook) const;

  const std::shared_ptr<detail::WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

}  // namespace framework
