/*
 * Turns each phase of the controller into what the user sees. A publish refreshes the shared
 * status snapshot, restarts the notifier, steers the main window to the backend's UI or the
 * built-in page, and ends with the tray line. Confirmations go the other way: they block the
 * calling thread until the dialog is answered.
 */
#include "shell/bridge.hpp"

#include <variant>

#include "base/fatal.hpp"
#include "base/overloaded.hpp"
#include "core/status_text.hpp"
#include "framework/log.hpp"
#include "framework/notification.hpp"
#include "shell/notifier.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::LogLevel;

namespace {
constexpr const char* kTarget = "zentrel_desktop::bridge";
}  // namespace

base::Url local_page_root() {
  // Parsed once, on the first call; later calls copy the stored result.
  static const std::optional<base::Url> root =
      base::Url::parse(std::string(framework::kLocalOrigin) + "/");
  if (!root) {
    base::fatal("static local page URL parses");
  }
  return *root;
}

Bridge::Bridge(framework::AppHandle app, const Services& services)
    : app_(std::move(app)),
      notifier_(app_),
      ui_state_(services.ui),
      shutdown_(services.shutdown),
      dialogs_(services.dialogs) {}

std::unique_ptr<Bridge> Bridge::create(framework::AppHandle app, const Services& services) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Bridge> bridge(new Bridge(app, services));
  const auto& facility = services.notifications;
  facility->set_flood_limit(feed_flood_limit());
  // The callback captures its own copy of the app handle and not the bridge, so it does not depend
  // on the bridge's lifetime.
  auto registered = facility->on_action(
      [app](const framework::NotificationAction& action) { on_notification_tap(app, action); });
  // A failed registration is only logged: the bridge is still returned and publishes status.
  if (!registered) {
    framework::log_at(LogLevel::Error, kNotifierTarget,
                      "registering the notification click handler failed: {}",
                      registered.error().text);
  }
  return bridge;
}

void Bridge::publish(const Phase& phase, const std::optional<base::SemVer>& backend_version) {
  const std::string line = core::status_line(phase, backend_version);
  StatusView view = core::status_view(phase);
  ui_state_->snapshot.set(std::move(view));

  // Null in every phase but Ready; the code below also uses it as the flag for that phase.
  const auto* ready = std::get_if<core::phase::Ready>(&phase);
  notifier_.restart(ready ? std::optional<core::WebTarget>(ready->target) : std::nullopt);

  // During shutdown the window and the tray are left alone, but the snapshot and the notifier have
  // already been updated above.
  if (shutdown_->load()) {
    return;
  }

  if (auto window = app_.window(kMainWindowLabel)) {
    if (ready) {
      // Written before navigating, so nav already holds the new base when the window is told to
      // load it.
      ui_state_->nav->write(core::base_url(ready->target));
      if (auto navigated = window->navigate(core::ui_url(ready->target).href()); !navigated) {
        framework::log_at(LogLevel::Warn, kTarget, "navigate to backend failed: {}",
                          navigated.error().text);
      }
    } else {
      ui_state_->nav->write(std::nullopt);
      // Stays false when the window's URL cannot be read or parsed, so in doubt the window is sent
      // to the built-in page. With no backend passed to classify_url, a window still on the
      // backend's page should not count as InApp, while one already on the built-in page is not
      // reloaded.
      bool on_builtin_page = false;
      if (auto current = window->url()) {
        auto parsed = base::Url::parse(*current);
        on_builtin_page =
            parsed && core::classify_url(*parsed, std::nullopt) == core::UrlClass::InApp;
      }
      if (!on_builtin_page) {
        if (auto navigated = window->navigate(local_page_root().href()); !navigated) {
          framework::log_at(LogLevel::Warn, kTarget, "navigate to status page failed: {}",
                            navigated.error().text);
        }
      }
    }
  }

  set_tray_status(*ui_state_, line);
}

bool Bridge::confirm(const DialogText& text) {
  return dialogs_->blocking_show(build_confirm_dialog(text));
}

framework::MessageDialog build_confirm_dialog(const DialogText& text) {
  return framework::MessageDialog{
      .title = text.title,
      .message = text.message,
      .kind = framework::DialogKind::Info,
      .ok_label = text.ok_label,
      .cancel_label = text.cancel_label,
      .parent = std::nullopt,
  };
}

}  // namespace zentrel_desktop
