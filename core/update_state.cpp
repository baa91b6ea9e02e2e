/*
 * Decides how the update process moves on, as pure functions over the state and event variants.
 * update_transition picks the branch for the current state and returns the next state with one
 * action for the caller to run; the outcome of that action comes back as a later event. The
 * version travels inside the states, from the offer through download and install to a failure. The
 * menu item and the status for the web UI are both derived from the state alone, so neither needs
 * to be kept in step by hand.
 */
#include "core/update_state.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/overloaded.hpp"

namespace zentrel_desktop_core {
namespace {

namespace st = update_state;
namespace ev = update_event;
namespace act = update_action;

UpdateTransition to(UpdateState state, UpdateAction action = act::None{}) {
  return {.state = std::move(state), .action = std::move(action)};
}

// Checks nobody asked for end silently, whatever their outcome.
UpdateAction dialog_if(bool user, UpdateDialog dialog) {
  if (!user) {
    return act::None{};
  }
  return act::Dialog{.dialog = std::move(dialog)};
}

// A new check from a state that may already offer a version.
UpdateTransition start_check(std::optional<std::string> offered, const ev::Check& check) {
  // Carries the offered version through the check, so that it can be restored if the check fails.
  return to(st::Checking{.available = std::move(offered), .user = check.user}, act::Check{});
}

UpdateTransition check_finished(const st::Checking& checking, CheckOutcome outcome) {
  return std::visit(
      base::overloaded{
          [&](check_result::Found& found) {
            // The dialog copies the version before the next line moves it into the state; swapping
            // the two would leave the dialog with a moved-from string.
            UpdateAction action = dialog_if(checking.user, update_dialog::Available{found.version});
            return to(st::Available{.version = std::move(found.version)}, std::move(action));
          },
          [&](check_result::NothingNewer&) {
            // A completed check that finds nothing also withdraws a version offered earlier.
            return to(st::Idle{}, dialog_if(checking.user, update_dialog::UpToDate{}));
          },
          [&](check_result::Error& error) {
            // A failed check says nothing about the earlier offer, so that offer comes back if
            // there was one. A check begun from Failed therefore ends in Available, not in Failed.
            UpdateState next = st::Idle{};
            if (checking.available) {
              next = st::Available{.version = *checking.available};
            }
            return to(std::move(next),
                      dialog_if(checking.user, update_dialog::CheckFailed{std::move(error.error)}));
          },
      },
      outcome);
}

// The outcome of an install attempt while downloading or installing `version`.
UpdateTransition install_finished(const std::string& version, InstallOutcome outcome) {
  // Unlike a failed check, a failed install opens its dialog no matter who started it.
  return std::visit(base::overloaded{
                        [](install_result::Success&) { return to(st::Idle{}); },
                        [&](install_result::Error& error) {
                          return to(
                              st::Failed{.version = version},
                              act::Dialog{update_dialog::InstallFailed{std::move(error.error)}});
                        },
                    },
                    outcome);
}

}  // namespace

UpdateTransition update_transition(const UpdateState& current, UpdateEvent event) {
  // Stays empty for each pair of state and event that has no meaning, which the end of the
  // function handles in one place.
  std::optional<UpdateTransition> next;
  if (std::holds_alternative<st::Idle>(current)) {
    if (auto* check = std::get_if<ev::Check>(&event)) {
      next = start_check(std::nullopt, *check);
    } else if (std::holds_alternative<ev::Activate>(event)) {
      // Activating the item counts as a request by the user, so the result will open a dialog.
      next = start_check(std::nullopt, ev::Check{.user = true});
    }
  } else if (const auto* checking = std::get_if<st::Checking>(&current)) {
    if (auto* check = std::get_if<ev::Check>(&event)) {
      // A user who asks during an automatic check joins it: the flag is raised and no second check
      // starts. The flag is never lowered, so an automatic check cannot silence one the user is
      // waiting for.
      if (check->user && !checking->user) {
        next = to(st::Checking{.available = checking->available, .user = true});
      }
    } else if (auto* result = std::get_if<ev::CheckResult>(&event)) {
      next = check_finished(*checking, std::move(result->outcome));
    }
  } else if (std::holds_alternative<st::Available>(current) ||
             std::holds_alternative<st::Failed>(current)) {
    // Available and Failed share this branch because both hold a version that can be installed,
    // which makes activating a failed update a retry.
    const std::string& version = std::holds_alternative<st::Available>(current)
                                     ? std::get<st::Available>(current).version
                                     : std::get<st::Failed>(current).version;
    if (auto* check = std::get_if<ev::Check>(&event)) {
      next = start_check(version, *check);
    } else if (std::holds_alternative<ev::Activate>(event) ||
               std::holds_alternative<ev::Install>(event)) {
      next = to(st::Downloading{.version = version}, act::Install{});
    }
  } else if (const auto* downloading = std::get_if<st::Downloading>(&current)) {
    if (auto* downloaded = std::get_if<ev::Downloaded>(&event)) {
      // The version reported with the package replaces the one that was offered.
      next = to(st::Installing{.version = std::move(downloaded->version)});
    } else if (auto* result = std::get_if<ev::InstallResult>(&event)) {
      // An install attempt may end before any Downloaded event arrives, for example when the
      // download itself fails.
      next = install_finished(downloading->version, std::move(result->outcome));
    }
  } else if (const auto* installing = std::get_if<st::Installing>(&current)) {
    if (auto* result = std::get_if<ev::InstallResult>(&event)) {
      next = install_finished(installing->version, std::move(result->outcome));
    }
  }
  if (!next) {
    // Returns a copy of the state with no action.
    return to(current);
  }
  return std::move(*next);
}

UpdateMenuItem update_menu_item(const UpdateState& state) {
  return std::visit(
      base::overloaded{
          [](const st::Idle&) {
            return UpdateMenuItem{"Check for updates\u2026", true};
          },
          [](const st::Checking&) {
            // Disabled while work is running; the item is enabled only in states where activating
            // it has an effect.
            return UpdateMenuItem{"Checking for updates\u2026", false};
          },
          [](const st::Available& s) {
            return UpdateMenuItem{"Update available \u2014 v" + s.version, true};
          },
          [](const st::Downloading& s) {
            return UpdateMenuItem{"Downloading v" + s.version + "\u2026", false};
          },
          [](const st::Installing& s) {
            return UpdateMenuItem{"Installing v" + s.version + "\u2026", false};
          },
          [](const st::Failed& s) {
            return UpdateMenuItem{"Update to v" + s.version + " failed \u2014 retry", true};
          },
      },
      state);
}

std::optional<UpdateStatus> to_update_status(const UpdateState& state) {
  using Out = std::optional<UpdateStatus>;
  return std::visit(
      base::overloaded{
          [](const st::Idle&) -> Out { return std::nullopt; },
          [](const st::Checking& s) -> Out {
            // During a new check the web UI keeps seeing the earlier offer; with none, a running
            // check looks the same as idle.
            if (!s.available) {
              return std::nullopt;
            }
            return update_status::Available{*s.available};
          },
          [](const st::Available& s) -> Out { return update_status::Available{s.version}; },
          [](const st::Downloading&) -> Out { return update_status::Installing{}; },
          [](const st::Installing&) -> Out { return update_status::Installing{}; },
          [](const st::Failed& s) -> Out { return update_status::Failed{s.version}; },
      },
      state);
}

std::string to_json(const std::optional<UpdateStatus>& status) {
  if (!status) {
    return "null";
  }
  // An ordered object keeps "state" ahead of "version".
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::visit(base::overloaded{
                 [&](const update_status::Available& s) {
                   out["state"] = "available";
                   out["version"] = s.version;
                 },
                 [&](const update_status::Installing&) { out["state"] = "installing"; },
                 [&](const update_status::Failed& s) {
                   out["state"] = "failed";
                   out["version"] = s.version;
                 },
             },
             *status);
  // A version text that is not UTF-8 is written with replacement characters
  // rather than failing the answer.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool check_due(std::chrono::system_clock::time_point last_check,
               std::chrono::system_clock::time_point now) {
  // A last check in the future means the clock was set back; without this test the next check
  // could be put off for a long time.
  if (now < last_check) {
    return true;
  }
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_check);
  // The cast drops fractions, so 86,399.9 seconds count as 86,399 and are not yet due.
  return whole_seconds.count() >= 86'400;
}

}  // namespace zentrel_desktop_core
