#pragma once

// The records that the status texts fill; the functions that build them are
// in status_text.hpp, which needs the controller vocabulary that uses these.

#include <optional>
#include <string>
#include <vector>

namespace zentrel_desktop_core {

// A status page action; its text form is "retry", "open_logs" or "quit".
enum class UiAction { Retry, OpenLogs, Quit };

// What the status page shows.
struct StatusView {
  std::string kind;  // "starting", "ready" or "failed"
  std::string title;
  std::optional<std::string> detail;
  std::vector<UiAction> actions;

  friend bool operator==(const StatusView&, const StatusView&) = default;
};

// The texts of a confirmation dialog.
struct DialogText {
  std::string title;
  std::string message;
  std::string ok_label;
  std::optional<std::string> cancel_label;  // absent: the dialog has OK alone

  friend bool operator==(const DialogText&, const DialogText&) = default;
};

}  // namespace zentrel_desktop_core
