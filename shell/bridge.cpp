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

std::string_view to_string(Theme theme) { return theme == Theme::Light ? "light" : "dark"; }

std::optional<Theme> parse_theme(std::string_view text) {
  if (text == "light") {
    return Theme::Light;
  }
  if (text == "dark") {
    return Theme::Dark;
  }
  return std::nullopt;
}

UiState::UiState()
    : nav(std::make_shared<NavCell>("nav poisoned", std::nullopt)),
      snapshot("snapshot poisoned",
               core::status_view(core::phase::Starting{core::StartStep::CheckingBackend})),
      tray_status_item("tray_status_item poisoned", std::nullopt),
      update("update poisoned", std::nullopt),
      update_items("update_items poisoned", {}),
      theme("theme poisoned", std::nullopt) {}

base::Url local_page_root() {
  static const std::optional<base::Url> root =
      base::Url::parse(std::string(framework::kLocalOrigin) + "/");
  if (!root) {
    base::fatal("static local page URL parses");
  }
  return *root;
}

Notifier::Notifier(framework::AppHandle app)
    : app_(std::move(app)), task_("notifier task lock", std::nullopt) {}

void Notifier::restart(const std::optional<WebTarget>& target) {
  task_.with([&](std::optional<framework::TaskHandle>& slot) {
    if (slot) {
      slot->abort();
      slot.reset();
    }
    if (target) {
      slot = app_.runtime().spawn([app = app_, target = *target](framework::TaskContext& task) {
        run_notification_feed(app, target, task);
      });
    }
  });
}

Bridge::Bridge(framework::AppHandle app, SharedUiState ui_state)
    : app_(std::move(app)), notifier_(app_), ui_state_(std::move(ui_state)) {}

std::unique_ptr<Bridge> Bridge::create(framework::AppHandle app, SharedUiState ui_state) {
  std::unique_ptr<Bridge> bridge(new Bridge(app, std::move(ui_state)));
  auto facility = framework::notifications(app);
  if (!facility) {
    base::fatal("notification facility registered");
  }
  facility->set_flood_limit(feed_flood_limit());
  auto registered = facility->on_action(
      [app](const framework::NotificationAction& action) { on_notification_tap(app, action); });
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

  const auto* ready = std::get_if<core::phase::Ready>(&phase);
  notifier_.restart(ready ? std::optional<WebTarget>(ready->target) : std::nullopt);

  if (auto flag = managed<ShutdownFlag>(app_); flag && *flag && (*flag)->load()) {
    return;
  }

  if (auto window = app_.window(kMainWindowLabel)) {
    if (ready) {
      ui_state_->nav->write(core::base_url(ready->target));
      if (auto navigated = window->navigate(core::ui_url(ready->target).href()); !navigated) {
        framework::log_at(LogLevel::Warn, kTarget, "navigate to backend failed: {}",
                          navigated.error().text);
      }
    } else {
      ui_state_->nav->write(std::nullopt);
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
  auto facility = framework::dialogs(app_);
  if (!facility) {
    base::fatal("dialog facility registered");
  }
  return facility->blocking_show(build_confirm_dialog(text));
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
