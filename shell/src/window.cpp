/*
 * Creates the main window and decides what its navigations, new-window requests and close requests
 * lead to. A URL is parsed, then classified against the base held in the shared NavCell; the class
 * decides between loading it in the window, handing it to the system browser, sending a restart to
 * the controller, and doing nothing. A close request is always prevented first; then the window is
 * hidden if a tray icon on the screen can bring it back, or a dialog asks whether to exit.
 */
#include "window.hpp"

#include <variant>

#include "base/overloaded.hpp"
#include "core/src/status_text.hpp"
#include "core/src/web_target.hpp"
#include "framework/src/dialogs.hpp"
#include "framework/src/log.hpp"
#include "framework/src/opener.hpp"
#include "startup.hpp"
#include "tray.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::LogLevel;

namespace {

constexpr const char* kTarget = "zentrel_desktop::window";

// Text that does not parse is classed as Refuse, so both URL handlers deal with it in their
// ordinary switch and need no error path.
core::UrlClass classify(const std::string& url, const std::optional<std::string>& base) {
  auto parsed = base::Url::parse(url);
  if (!parsed) {
    return core::UrlClass::Refuse;
  }
  return core::classify_url(*parsed, base);
}

// Callers dereference the result at once, so a missing facility goes to fatal_error here and not
// back to them as null.
std::shared_ptr<framework::Opener> opener_of(const framework::AppHandle& app) {
  auto facility = framework::opener(app);
  if (!facility) {
    fatal_error("opener facility registered");
  }
  return facility;
}

// The request is dropped without a word when no sender is managed or the send fails; the page sees
// only a refused navigation.
void send_restart(const framework::AppHandle& app) {
  if (auto tx = managed<ControllerSender>(app)) {
    (void)tx->send(core::Restart{});
  }
}

}  // namespace

base::Result<void> create_main_window(const framework::AppHandle& app,
                                      std::shared_ptr<NavCell> nav) {
  // Both URL callbacks hold their own copy of the shared pointer, so the NavCell lives as long as
  // they do.
  framework::WindowOptions options{
      .label = kMainWindowLabel,
      .initial_page = "index.html",
      .title = "Zentrel",
      .inner_size = {1200, 800},
      .min_inner_size = framework::Size{480, 400},
      .init_scripts = {kShellInitScript},
      .on_navigation = [app, nav](const std::string& url) { return on_navigation(app, *nav, url); },
      .on_new_window = [app, nav](const std::string& url) { on_new_window(app, *nav, url); },
  };
  auto window = app.create_window(std::move(options));
  if (!window) {
    return window.error();
  }
  window->on_window_event([app, window = *window](const framework::WindowEvent& event) {
    on_main_window_event(app, window, event);
  });
  return base::ok();
}

// True lets the page load in the window, false cancels the navigation. A false result can still
// have an effect: External has gone to the browser and Restart to the controller by then.
bool on_navigation(const framework::AppHandle& app, NavCell& nav, const std::string& url) {
  return nav.read([&](const std::optional<std::string>& base) {
    switch (classify(url, base)) {
      case core::UrlClass::InApp:
        return true;
      case core::UrlClass::External:
        if (auto opened = opener_of(app)->open_url(url); !opened) {
          framework::log_at(LogLevel::Warn, kTarget,
                            "failed to open URL in system browser (on_navigation) err={}",
                            opened.error().text);
        }
        return false;
      case core::UrlClass::Restart:
        send_restart(app);
        return false;
      case core::UrlClass::Refuse:
        return false;
    }
    // Reached only by a value outside the enumerators; it is refused.
    return false;
  });
}

void on_new_window(const framework::AppHandle& app, NavCell& nav, const std::string& url) {
  nav.read([&](const std::optional<std::string>& base) {
    switch (classify(url, base)) {
      // InApp shares the External branch: a page asking for a second window gets the system
      // browser even for a URL the main window would load itself.
      case core::UrlClass::InApp:
      case core::UrlClass::External:
        if (auto opened = opener_of(app)->open_url(url); !opened) {
          framework::log_at(LogLevel::Error, kTarget,
                            "failed to open URL in system browser (on_new_window) err={}",
                            opened.error().text);
        }
        break;
      case core::UrlClass::Restart:
        send_restart(app);
        break;
      case core::UrlClass::Refuse:
        break;
    }
    return 0;
  });
}

void on_main_window_event(const framework::AppHandle& app, const framework::Window& window,
                          const framework::WindowEvent& event) {
  const auto* close = std::get_if<framework::window_event::CloseRequested>(&event);
  if (close == nullptr) {
    return;
  }
  // Comes before any decision, so that the window still stands while the dialog waits for its
  // answer.
  close->prevent();
  // Hiding is only a way back when the icon is on the screen: a tray icon
  // that no tray host shows would leave the window hidden for good.
  if (auto tray = app.tray_by_id(kTrayId); tray && tray->shown_by_host()) {
    (void)window.hide();
    return;
  }
  framework::MessageDialog dialog = build_confirm_dialog(core::close_confirm_text());
  if (window.native_handle() != nullptr) {
    dialog.parent = window;
  }
  auto facility = framework::dialogs(app);
  if (!facility) {
    fatal_error("dialog facility registered");
  }
  // The callback takes its own copy of the handle, because it may run after this function has
  // returned.
  facility->show(std::move(dialog), [app](bool ok) { on_close_confirmed(app, ok); });
}

// A "no" needs no action, since the close request was already prevented.
void on_close_confirmed(const framework::AppHandle& app, bool ok) {
  if (ok) {
    app.exit(0);
  }
}

// Covers a window that is hidden, minimized or merely behind others; each step is tried even if
// the one before it failed.
void show_main_window(const framework::AppHandle& app) {
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    return;
  }
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_second_instance(const framework::AppHandle& app) { show_main_window(app); }

void on_before_exit(const framework::AppHandle& app) {
  shutdown_controller(app);
  // The framework offers no clean-up of its own to call here: its exit path runs it.
}

}  // namespace zentrel_desktop
