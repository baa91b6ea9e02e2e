#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.hpp"
#include "framework/image.hpp"

namespace framework {

namespace detail {
struct MenuItemCore;
struct TrayCore;
}  // namespace detail

struct MenuItemOptions {
  std::string id;
  std::string text;
  bool enabled = true;
};

// A menu entry that carries an id. Copies share the item; text and enabled
// state may be changed from any thread.
class MenuItem {
 public:
  static base::Result<MenuItem> create(MenuItemOptions options);

  const std::string& id() const;
  std::string text() const;
  bool enabled() const;
  base::Result<void> set_text(std::string text) const;
  base::Result<void> set_enabled(bool enabled) const;

  const std::shared_ptr<detail::MenuItemCore>& core() const { return core_; }

 private:
  explicit MenuItem(std::shared_ptr<detail::MenuItemCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::MenuItemCore> core_;
};

struct Separator {};
using MenuEntry = std::variant<MenuItem, Separator>;

class Menu {
 public:
  static base::Result<Menu> create(std::vector<MenuEntry> entries);

  const std::vector<MenuEntry>& entries() const { return entries_; }
  std::optional<MenuItem> find(std::string_view id) const;

 private:
  explicit Menu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
  std::vector<MenuEntry> entries_;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

namespace tray_event {
struct Click {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};
struct DoubleClick {
  MouseButton button = MouseButton::Left;
};
struct Enter {};
struct Move {};
struct Leave {};
}  // namespace tray_event
using TrayIconEvent = std::variant<tray_event::Click, tray_event::DoubleClick, tray_event::Enter,
                                   tray_event::Move, tray_event::Leave>;

enum class MenuOnLeftClick { Yes, No };

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<Image> icon;
  std::optional<Menu> menu;
  MenuOnLeftClick menu_on_left_click = MenuOnLeftClick::Yes;
  // Both run on the main thread.
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
  std::function<void(const AppHandle&, const std::string& item_id)> on_menu_event;
};

// A status-area icon, shown as a StatusNotifierItem on the session bus with
// its menu exported over dbusmenu. A primary click on the icon arrives as
// Click{Left, Up}, a secondary one as Click{Middle, Up}.
class TrayIcon {
 public:
  // Creates the icon on the main thread (waiting there when called from
  // another thread); the application keeps it until it exits, findable by id.
  static base::Result<TrayIcon> build(const AppHandle& app, TrayOptions options);

  const std::string& id() const;
  base::Result<void> set_tooltip(std::string tooltip) const;
  // The bus name under which the item is registered, for diagnostics.
  std::string bus_name() const;
  // Whether the icon is on the screen: a StatusNotifierWatcher took its
  // registration and reports a tray host. Follows watchers and hosts that
  // come and go; false until the first watcher has answered. Any thread.
  bool shown_by_host() const;

  explicit TrayIcon(std::shared_ptr<detail::TrayCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::TrayCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::TrayCore> core_;
};

}  // namespace framework
