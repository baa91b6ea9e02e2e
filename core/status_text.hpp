#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "core/status_records.hpp"
#include "core/vocabulary.hpp"

namespace zentrel_desktop_core {

// "retry", "open_logs" or "quit".
std::string_view to_string(UiAction action);
// The action whose text form is `text`; nothing for any other text.
std::optional<UiAction> parse_ui_action(std::string_view text);

// What the status page shows for a phase.
StatusView status_view(const Phase& phase);
// The tray's one-line status text.
std::string status_line(const Phase& phase, const std::optional<base::SemVer>& backend_version);
// The question asked before closing the window stops the backend.
DialogText close_confirm_text();
// The question asked before the old background service is removed.
DialogText old_service_dialog_text();

// The JSON text of a view, keys in the order kind, title, detail, actions;
// an absent detail is null.
std::string to_json(const StatusView& view);

}  // namespace zentrel_desktop_core
