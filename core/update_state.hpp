#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace zentrel_desktop_core {

// Versions here are the version texts the update manifest offers ("0.31.0").

namespace update_state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
// A check is running.
struct Checking {
  std::optional<std::string> available;  // the version offered when the check began
  bool user = false;                     // the user asked for it: its result opens a dialog
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct Available {
  std::string version;
  friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
  std::string version;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Installing {
  std::string version;
  friend bool operator==(const Installing&, const Installing&) = default;
};
// Installing this version failed.
struct Failed {
  std::string version;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update_state

using UpdateState =
    std::variant<update_state::Idle, update_state::Checking, update_state::Available,
                 update_state::Downloading, update_state::Installing, update_state::Failed>;

namespace check_result {
struct Found {
  std::string version;
  friend bool operator==(const Found&, const Found&) = default;
};
struct NothingNewer {
  friend bool operator==(const NothingNewer&, const NothingNewer&) = default;
};
struct Error {
  std::string error;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace check_result

using CheckOutcome =
    std::variant<check_result::Found, check_result::NothingNewer, check_result::Error>;

namespace install_result {
struct Success {
  friend bool operator==(const Success&, const Success&) = default;
};
struct Error {
  std::string error;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace install_result

using InstallOutcome = std::variant<install_result::Success, install_result::Error>;

namespace update_event {
struct Check {
  bool user = false;  // asked for from the tray, not the daily timer
  friend bool operator==(const Check&, const Check&) = default;
};
struct Activate {
  friend bool operator==(const Activate&, const Activate&) = default;
};
// Install the offered update (the backend's web UI asked for it).
struct Install {
  friend bool operator==(const Install&, const Install&) = default;
};
struct CheckResult {
  CheckOutcome outcome;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};
// The package of this version is downloaded; installing begins.
struct Downloaded {
  std::string version;
  friend bool operator==(const Downloaded&, const Downloaded&) = default;
};
struct InstallResult {
  InstallOutcome outcome;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};
}  // namespace update_event

using UpdateEvent =
    std::variant<update_event::Check, update_event::Activate, update_event::Install,
                 update_event::CheckResult, update_event::Downloaded, update_event::InstallResult>;

namespace update_dialog {
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct CheckFailed {
  std::string error;
  friend bool operator==(const CheckFailed&, const CheckFailed&) = default;
};
struct InstallFailed {
  std::string error;
  friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
};
struct Available {
  std::string version;
  friend bool operator==(const Available&, const Available&) = default;
};
}  // namespace update_dialog

using UpdateDialog = std::variant<update_dialog::UpToDate, update_dialog::CheckFailed,
                                  update_dialog::InstallFailed, update_dialog::Available>;

namespace update_action {
struct Dialog {
  UpdateDialog dialog;
  friend bool operator==(const Dialog&, const Dialog&) = default;
};
struct None {
  friend bool operator==(const None&, const None&) = default;
};
// Run a check now.
struct Check {
  friend bool operator==(const Check&, const Check&) = default;
};
// Run an install now.
struct Install {
  friend bool operator==(const Install&, const Install&) = default;
};
}  // namespace update_action

using UpdateAction = std::variant<update_action::Dialog, update_action::None, update_action::Check,
                                  update_action::Install>;

struct UpdateTransition {
  UpdateState state;
  UpdateAction action;
  friend bool operator==(const UpdateTransition&, const UpdateTransition&) = default;
};

// The next state and what the shell must do. Pairs of state and event that
// mean nothing leave the state as it is and ask for nothing.
UpdateTransition update_transition(const UpdateState& current, UpdateEvent event);

// The tray's update item.
struct UpdateMenuItem {
  std::string text;
  bool enabled = false;
  friend bool operator==(const UpdateMenuItem&, const UpdateMenuItem&) = default;
};

UpdateMenuItem update_menu_item(const UpdateState& state);

// What the backend's web UI is told about the update.
namespace update_status {
struct Available {
  std::string version;
  friend bool operator==(const Available&, const Available&) = default;
};
struct Installing {
  friend bool operator==(const Installing&, const Installing&) = default;
};
struct Failed {
  std::string version;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update_status

using UpdateStatus =
    std::variant<update_status::Available, update_status::Installing, update_status::Failed>;

std::optional<UpdateStatus> to_update_status(const UpdateState& state);

// The JSON text of a status: {"state":"available","version":"0.31.0"},
// {"state":"installing"}, {"state":"failed","version":…}, or null when absent.
std::string to_json(const std::optional<UpdateStatus>& status);

// Whether an automatic check is due: a day (86,400 whole seconds) has passed
// since the last check began, or the wall clock now reads earlier than that.
bool check_due(std::chrono::system_clock::time_point last_check,
               std::chrono::system_clock::time_point now);

}  // namespace zentrel_desktop_core
