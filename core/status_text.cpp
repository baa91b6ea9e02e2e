/*
 * Turns a controller phase into what the user reads: a view for the status page, a one-line status
 * and the fixed texts of two dialogs. status_view visits the phase and passes its step or reason
 * to starting_view or failed_view, which fill the view through the builders starting and failed.
 * to_json then writes a view as text, naming its actions through to_string, and parse_ui_action
 * maps those names back. No function here changes shared state; the only shared data are two
 * constant action lists.
 */
#include "core/status_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/overloaded.hpp"
#include "core/unicode_text.hpp"

namespace zentrel_desktop_core {
namespace {

// Leaves actions empty, so a view of this kind never offers one; the detail may be left out
// because few steps need it.
StatusView starting(std::string title, std::optional<std::string> detail = std::nullopt) {
  return {
      .kind = "starting", .title = std::move(title), .detail = std::move(detail), .actions = {}};
}

StatusView failed(std::string title, std::optional<std::string> detail,
                  std::vector<UiAction> actions) {
  return {.kind = "failed",
          .title = std::move(title),
          .detail = std::move(detail),
          .actions = std::move(actions)};
}

// Has two uses: it is the full choice offered by a failed view, in display order, and the list
// that parse_ui_action searches. An action missing here could be written by to_string but never
// parsed back.
const std::vector<UiAction> kAllActions = {UiAction::Retry, UiAction::OpenLogs, UiAction::Quit};
const std::vector<UiAction> kRetryQuit = {UiAction::Retry, UiAction::Quit};

StatusView starting_view(StartStep step) {
  // Without a default case, compilers can warn about a step that was added without a text. The
  // return after the switch covers a value outside the enumerators.
  switch (step) {
    case StartStep::CheckingBackend:
      return starting("Checking the bundled Zentrel…");
    case StartStep::LookingForService:
      return starting("Looking for a background service…");
    case StartStep::StartingBackend:
      return starting("Starting Zentrel…");
    case StartStep::WaitingForReady:
      return starting("Waiting for Zentrel to be ready…");
    case StartStep::ApproveCertificate:
      // The only step with a detail: here the user has to answer a system prompt, so the text says
      // what approving changes.
      return starting(
          "Approve Zentrel's certificate in the system prompt…",
          "Zentrel serves HTTPS with its own certificate authority (\"Zentrel Local CA\"). "
          "Approving adds it to this user account's trusted certificates so this window can "
          "open Zentrel.");
    case StartStep::RemovingService:
      return starting("Removing the background service…");
    case StartStep::Stopping:
      return starting("Stopping Zentrel…");
  }
  return starting("Starting Zentrel…");
}

StatusView failed_view(const FailReason& reason) {
  // std::visit needs a handler for each alternative and there is no catch-all here, so a new
  // failure reason does not compile until it has a text.
  return std::visit(
      base::overloaded{
          [](const fail::BackendMissing& r) {
            // The only failure that does not offer Retry. The lossy conversion lets a path that is
            // not valid Unicode still be shown, with U+FFFD in the broken places.
            return failed("The Zentrel backend is missing from this app", path_text_lossy(r.path),
                          {UiAction::Quit});
          },
          [](const fail::FailedToRun&) {
            return failed("The bundled Zentrel backend failed to run", std::nullopt, kAllActions);
          },
          [](const fail::StoppedUnexpectedly& r) {
            // Tests whether a code is present, not its value: an exit with 0 reads "exit code 0",
            // and only an absent code is put down to a signal.
            std::string exit_text = r.exit_code ? fmt::format("exit code {}", *r.exit_code)
                                                : std::string("killed by a signal");
            // The blank line separates the cause from the log, as in "exit code 3", an empty line,
            // then the tail.
            return failed("Zentrel stopped unexpectedly",
                          fmt::format("{}\n\n{}", exit_text, r.log_tail), kAllActions);
          },
          [](const fail::StartTimeout& r) {
            return failed(fmt::format("Zentrel didn't start within {} s", r.seconds), std::nullopt,
                          kAllActions);
          },
          [](const fail::TokenRejected&) {
            return failed("The backend rejected the access token", std::nullopt, kRetryQuit);
          },
          [](const fail::OldServiceInstalled&) {
            return failed("The old Zentrel background service is still installed",
                          "Zentrel Desktop can't start Zentrel while it is installed. Press Retry "
                          "to be asked again, or remove it yourself:\n\nzentrel service uninstall",
                          kRetryQuit);
          },
          [](const fail::ServiceCommandFailed& r) {
            return failed("A background-service command failed",
                          fmt::format("$ {}\n{}", r.command, r.output), kAllActions);
          },
          [](const fail::CertificateNotTrusted& r) {
            return failed(
                "Zentrel's HTTPS certificate isn't trusted",
                fmt::format(
                    "This window opens Zentrel over HTTPS (general.web.tls: true) and needs "
                    "Zentrel's certificate authority in your trusted certificates. Press Retry to "
                    "be asked again, or set general.web.tls: false in config.yaml and press "
                    "Retry.\n\n{}",
                    r.detail),
                kRetryQuit);
          },
          [](const fail::PortInUse& r) {
            return failed(fmt::format("Another program is using port {}", r.port),
                          fmt::format("Zentrel Desktop didn't send Zentrel's access token to it. "
                                      "Quit the program that listens on port {} and press Retry, "
                                      "or give Zentrel another port in general.web.bind in "
                                      "config.yaml.",
                                      r.port),
                          kAllActions);
          },
      },
      reason);
}

}  // namespace

// These names are used in both directions, by to_json for output and by parse_ui_action for
// comparison, so renaming one changes what is written and what is accepted. The views refer to
// string literals and stay valid for the whole run.
std::string_view to_string(UiAction action) {
  switch (action) {
    case UiAction::Retry:
      return "retry";
    case UiAction::OpenLogs:
      return "open_logs";
    case UiAction::Quit:
      return "quit";
  }
  return "quit";
}

// Compares through to_string, so there is no second table to keep in step. The match is exact:
// "Retry" with a capital or an empty text gives nothing.
std::optional<UiAction> parse_ui_action(std::string_view text) {
  for (UiAction action : kAllActions) {
    if (to_string(action) == text) {
      return action;
    }
  }
  return std::nullopt;
}

StatusView status_view(const Phase& phase) {
  // As in failed_view, a phase type without a handler here does not compile.
  return std::visit(base::overloaded{
                        [](const phase::Starting& p) { return starting_view(p.step); },
                        [](const phase::Ready&) {
                          return StatusView{.kind = "ready",
                                            .title = "Opening Zentrel…",
                                            .detail = std::nullopt,
                                            .actions = {}};
                        },
                        [](const phase::Failed& p) { return failed_view(p.reason); },
                    },
                    phase);
}

std::string status_line(const Phase& phase, const std::optional<base::SemVer>& backend_version) {
  // An unknown version is shown as "?", so a running backend on port 7823 reads "Zentrel ? ·
  // running (port 7823)". The handlers capture this local by reference, which holds because
  // std::visit calls them before the function returns.
  std::string version = backend_version ? backend_version->to_string() : std::string("?");
  return std::visit(
      base::overloaded{
          [&](const phase::Starting&) { return fmt::format("Zentrel {} · starting…", version); },
          [&](const phase::Ready& p) {
            return fmt::format("Zentrel {} · running (port {})", version, p.target.bind.port);
          },
          [&](const phase::Failed&) { return fmt::format("Zentrel {} · error", version); },
      },
      phase);
}

// Setting cancel_label is what lets the user decline; without it the dialog would have only its OK
// button.
DialogText close_confirm_text() {
  return {.title = "Close Zentrel?",
          .message = "Closing Zentrel will stop the server and any running jobs. Close anyway?",
          .ok_label = "Close Zentrel",
          .cancel_label = "Cancel"};
}

DialogText old_service_dialog_text() {
  return {.title = "Remove the old background service?",
          .message =
              "Zentrel Desktop now runs Zentrel itself and keeps it running while the app "
              "is open. The old background service would conflict with it.\n\nYour "
              "settings, conversations and the zentrel command are kept.",
          .ok_label = "Remove service",
          .cancel_label = "Not now"};
}

// Writes one line without indentation and leaves characters such as "…" unescaped. The ready view
// becomes {"kind":"ready","title":"Opening Zentrel…","detail":null,"actions":[]}.
std::string to_json(const StatusView& view) {
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (UiAction action : view.actions) {
    actions.push_back(std::string(to_string(action)));
  }
  // ordered_json keeps the keys in the order of the assignments below; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json json;
  json["kind"] = view.kind;
  json["title"] = view.title;
  // The key is written even when there is no detail. The explicit ordered_json gives both branches
  // one type, with nullptr becoming JSON null.
  json["detail"] = view.detail ? nlohmann::ordered_json(*view.detail) : nullptr;
  json["actions"] = std::move(actions);
  // Replace, not throw, should a log tail carry bytes that are not UTF-8.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zentrel_desktop_core
