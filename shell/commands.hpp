#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/status_records.hpp"
#include "framework/app.hpp"
#include "shell/services.hpp"
#include "shell/theme.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {

// Dispatches an admitted page call to its command; nothing for a name that
// is none of the seven.
std::optional<framework::InvokeAnswer> invoke_handler(const framework::AppHandle& app,
                                                      const framework::Invoke& call);

// The command bodies. An error is the text the page's call is rejected with.
base::Result<void> act(zentrel_desktop_core::UiAction action, const framework::AppHandle& app,
                       const Services& services);
StatusView status(UiState& state);
std::optional<Theme> theme_get(UiState& state);
void theme_set(Theme theme, UiState& state);
std::optional<UpdateStatus> update_status(UiState& state);
base::Result<void> update_install(const Services& services);

// JSON forms of the answers.
nlohmann::ordered_json to_json_value(const StatusView& view);
nlohmann::ordered_json to_json_value(const std::optional<Theme>& theme);
nlohmann::ordered_json to_json_value(const std::optional<UpdateStatus>& status);

}  // namespace zentrel_desktop
