#pragma once

#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {

inline constexpr const char* kTrayId = "zentrel-tray";

// The menu entries in their order; the update item only for NSIS builds.
base::Result<std::vector<framework::MenuEntry>> build_tray_entries(bool with_update_item);

// Builds the menu and the icon. Fails only when the menu cannot be made; a
// missing icon leaves the tray out.
base::Result<void> build_tray(const framework::AppHandle& app, const SharedUiState& ui_state);

void set_tray_status(UiState& ui_state, const std::string& text);
void handle_tray_menu(const framework::AppHandle& app, const std::string& id);
void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event);
void on_tray_menu_event(const framework::AppHandle& app, const std::string& id);

}  // namespace zentrel_desktop
