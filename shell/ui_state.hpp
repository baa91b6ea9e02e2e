#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/status_records.hpp"
#include "core/update_state.hpp"
#include "framework/tray.hpp"
#include "shell/locked.hpp"
#include "shell/nav_cell.hpp"
#include "shell/theme.hpp"

namespace zentrel_desktop {

using zentrel_desktop_core::StatusView;
using zentrel_desktop_core::UpdateStatus;

// The shell's shared user-interface state. Each field has its own lock and
// no code holds two of them at once.
struct UiState {
  UiState();

  std::shared_ptr<NavCell> nav;
  Locked<StatusView> snapshot;
  Locked<std::optional<framework::MenuItem>> tray_status_item;
  Locked<std::optional<UpdateStatus>> update;
  Locked<std::vector<framework::MenuItem>> update_items;
  Locked<std::optional<Theme>> theme;
};

using SharedUiState = std::shared_ptr<UiState>;

}  // namespace zentrel_desktop
