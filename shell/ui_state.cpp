/*
 * Gives the fields their starting values: the snapshot already holds the Starting phase, so a
 * reader finds a valid status at once, while the other fields start empty.
 */
#include "shell/ui_state.hpp"

#include "core/status_text.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;

UiState::UiState()
    : nav(std::make_shared<NavCell>("nav poisoned", std::nullopt)),
      snapshot("snapshot poisoned",
               core::status_view(core::phase::Starting{core::StartStep::CheckingBackend})),
      tray_status_item("tray_status_item poisoned", std::nullopt),
      update("update poisoned", std::nullopt),
      update_items("update_items poisoned", {}),
      theme("theme poisoned", std::nullopt) {}

}  // namespace zentrel_desktop
