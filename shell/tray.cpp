/*
 * Builds the tray menu and icon and turns clicks on them into actions. The id given to an item in
 * build_tray_entries is the key by which build_tray finds it again and handle_tray_menu picks the
 * action, so the strings must agree in all three. build_tray leaves handles to the status and
 * update items in the shared UiState, through which their texts change later. A failed menu is
 * returned as an error, while a missing or failed icon is only logged.
 */
#include "shell/tray.hpp"

#include <variant>

#include "framework/app_context.hpp"
#include "framework/log.hpp"
#include "shell/services.hpp"
#include "shell/window.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::LogLevel;
using framework::MenuItem;

namespace {

constexpr const char* kTarget = "zentrel_desktop::tray";

base::Result<MenuItem> item(std::string id, std::string text, bool enabled) {
  return MenuItem::create(
      framework::MenuItemOptions{.id = std::move(id), .text = std::move(text), .enabled = enabled});
}

}  // namespace

base::Result<std::vector<framework::MenuEntry>> build_tray_entries(bool with_update_item) {
  // Disabled because this entry only displays a text; handle_tray_menu has no branch for its id.
  ZD_TRY_ASSIGN(auto status, item("status", "Zentrel", false));
  ZD_TRY_ASSIGN(auto open, item("open", "Open Zentrel", true));
  ZD_TRY_ASSIGN(auto logs, item("logs", "Open logs folder", true));
  ZD_TRY_ASSIGN(auto quit, item("quit", "Quit Zentrel", true));
  // With the update item the menu has seven entries: status, update, separator, open, logs,
  // separator, quit. Without it there are six.
  std::vector<framework::MenuEntry> entries{status};
  if (with_update_item) {
    ZD_TRY_ASSIGN(auto update, item("update", "Check for updates\u2026", true));
    entries.emplace_back(update);
  }
  entries.emplace_back(framework::Separator{});
  entries.emplace_back(open);
  entries.emplace_back(logs);
  entries.emplace_back(framework::Separator{});
  entries.emplace_back(quit);
  return entries;
}

base::Result<void> build_tray(const framework::AppHandle& app, const SharedUiState& ui_state) {
  // The same test decides in open_updater_channel whether the updater gets a channel, so the menu
  // offers the check just where a thread can answer it.
  const bool nsis = framework::read_package_kind() == framework::PackageKind::Nsis;
  ZD_TRY_ASSIGN(auto entries, build_tray_entries(nsis));
  ZD_TRY_ASSIGN(auto menu, framework::Menu::create(std::move(entries)));
  const auto& icon = app.settings().default_window_icon;
  if (!icon) {
    framework::log_at(LogLevel::Error, kTarget, "no default window icon; tray not created");
    return base::ok();
  }
  // Both handles must be taken here, because the menu is moved into the tray options below. For
  // other package kinds the lookup of "update" finds nothing.
  auto status_item = menu.find("status");
  auto update_item = menu.find("update");
  auto tray =
      framework::TrayIcon::build(app, framework::TrayOptions{
                                          .id = kTrayId,
                                          .tooltip = "Zentrel",
                                          .icon = *icon,
                                          .menu = std::move(menu),
                                          .menu_on_left_click = framework::MenuOnLeftClick::No,
                                          .on_icon_event = on_tray_icon_event,
                                          .on_menu_event = on_tray_menu_event,
                                      });
  if (!tray) {
    framework::log_at(LogLevel::Error, kTarget, "tray icon not created: {}", tray.error().text);
    return base::ok();
  }
  // Handles are stored once the icon exists; after either early return above, the shared state
  // keeps no item.
  ui_state->tray_status_item.set(status_item);
  if (update_item) {
    ui_state->update_items.with(
        [&](std::vector<MenuItem>& items) { items.push_back(*update_item); });
  }
  return base::ok();
}

void set_tray_status(UiState& ui_state, const std::string& text) {
  // The handle is empty until build_tray has succeeded, and the text is dropped then.
  ui_state.tray_status_item.with([&](std::optional<MenuItem>& handle) {
    if (handle) {
      (void)handle->set_text(text);
    }
  });
}

void handle_tray_menu(const framework::AppHandle& app, const std::string& id) {
  const Services& registered = services(app);
  // The sender is tested first because builds that cannot update themselves have no updater
  // channel. The flag user = true tells the state machine that a person asked, unlike the
  // automatic checks.
  if (id == "update") {
    if (registered.updater) {
      (void)registered.updater->send(core::update_event::Check{.user = true});
    }
  } else if (id == "open") {
    show_main_window(app);
  } else if (id == "logs") {
    (void)registered.opener->open_path(registered.paths.log_dir);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
  const auto* click = std::get_if<framework::tray_event::Click>(&event);
  // A click reports the button going down and coming up; acting on the release alone shows the
  // window once per click. For other event kinds get_if gives null.
  if (click != nullptr && click->button == framework::MouseButton::Left &&
      click->state == framework::ButtonState::Up) {
    show_main_window(app);
  }
}

void on_tray_menu_event(const framework::AppHandle& app, const std::string& id) {
  handle_tray_menu(app, id);
}

}  // namespace zentrel_desktop
