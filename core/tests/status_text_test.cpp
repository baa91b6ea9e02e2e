/*
 * Pins the texts the user sees for each state of the backend. status_view turns a phase into a
 * kind, a title, an optional detail and the actions offered, and to_json writes that view as text.
 * status_line gives the same phase as one short line with the version, and parse_ui_action reads
 * an action's name back into its value. The functions are called on values built in place, with no
 * backend running. Texts are compared in full, so a change of wording has to be made here as well.
 */
#include "core/status_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentrel_desktop_core {
namespace {

using Actions = std::vector<UiAction>;
// The order matters, because views are compared with these lists element by element. The
// round-trip test also loops over this list, so an action missing here is not covered there.
const Actions kAll = {UiAction::Retry, UiAction::OpenLogs, UiAction::Quit};
// For failures that offer no way to the logs: a rejected token, an old service still installed and
// an untrusted certificate.
const Actions kRetryQuit = {UiAction::Retry, UiAction::Quit};

TEST(StatusView, StartingStepsHaveTheirTitles) {
  const std::pair<StartStep, const char*> cases[] = {
      {StartStep::CheckingBackend, "Checking the bundled Zentrel…"},
      {StartStep::LookingForService, "Looking for a background service…"},
      {StartStep::StartingBackend, "Starting Zentrel…"},
      {StartStep::WaitingForReady, "Waiting for Zentrel to be ready…"},
      {StartStep::ApproveCertificate, "Approve Zentrel's certificate in the system prompt…"},
      {StartStep::RemovingService, "Removing the background service…"},
      {StartStep::Stopping, "Stopping Zentrel…"},
  };
  for (const auto& [step, title] : cases) {
    StatusView view = status_view(phase::Starting{step});
    EXPECT_EQ(view.kind, "starting");
    EXPECT_EQ(view.title, title);
    // A start in progress offers nothing to press, whatever the step.
    EXPECT_TRUE(view.actions.empty()) << title;
    // Only the certificate step explains itself.
    EXPECT_EQ(view.detail.has_value(), step == StartStep::ApproveCertificate) << title;
  }
  EXPECT_EQ(status_view(phase::Starting{StartStep::ApproveCertificate}).detail,
            "Zentrel serves HTTPS with its own certificate authority (\"Zentrel Local CA\"). "
            "Approving adds it to this user account's trusted certificates so this window can "
            "open Zentrel.");
}

TEST(StatusView, ReadyShowsOpening) {
  EXPECT_EQ(
      status_view(phase::Ready{WebTarget{}}),
      (StatusView{.kind = "ready", .title = "Opening Zentrel…", .detail = {}, .actions = {}}));
}

TEST(StatusView, FailuresHaveTitleDetailAndActions) {
  struct Case {
    FailReason reason;
    std::string title;
    // An absent detail differs from an empty one, and the comparison keeps the two apart.
    std::optional<std::string> detail;
    Actions actions;
  };
  // For an unexpected stop the detail is the exit code, an empty line and the end of the log. With
  // an empty log the two line feeds remain, as in "exit code 1\n\n". Without an exit code the
  // first line reads "killed by a signal", and negative codes are printed with their sign. A
  // failed service command is shown like a shell line, "$ " and the command, with its output
  // below. A missing backend offers only Quit, and its detail is the path that was expected.
  const Case cases[] = {
      {fail::BackendMissing{.path = "/opt/zentrel/bin/zentrel"},
       "The Zentrel backend is missing from this app",
       "/opt/zentrel/bin/zentrel",
       {UiAction::Quit}},
      {fail::FailedToRun{}, "The bundled Zentrel backend failed to run", std::nullopt, kAll},
      {fail::StoppedUnexpectedly{.log_tail = "", .exit_code = 1}, "Zentrel stopped unexpectedly",
       "exit code 1\n\n", kAll},
      {fail::StoppedUnexpectedly{.log_tail = "a\nb", .exit_code = -1073741819},
       "Zentrel stopped unexpectedly", "exit code -1073741819\n\na\nb", kAll},
      {fail::StoppedUnexpectedly{.log_tail = "panic", .exit_code = std::nullopt},
       "Zentrel stopped unexpectedly", "killed by a signal\n\npanic", kAll},
      {fail::StartTimeout{.seconds = 30}, "Zentrel didn't start within 30 s", std::nullopt, kAll},
      {fail::TokenRejected{}, "The backend rejected the access token", std::nullopt, kRetryQuit},
      {fail::OldServiceInstalled{}, "The old Zentrel background service is still installed",
       "Zentrel Desktop can't start Zentrel while it is installed. Press Retry to be asked again, "
       "or remove it yourself:\n\nzentrel service uninstall",
       kRetryQuit},
      {fail::ServiceCommandFailed{.command = "service uninstall", .output = "denied\ntry sudo"},
       "A background-service command failed", "$ service uninstall\ndenied\ntry sudo", kAll},
      {fail::CertificateNotTrusted{.detail = "cannot resolve the Zentrel CA certificate path"},
       "Zentrel's HTTPS certificate isn't trusted",
       "This window opens Zentrel over HTTPS (general.web.tls: true) and needs Zentrel's "
       "certificate authority in your trusted certificates. Press Retry to be asked again, or set "
       "general.web.tls: false in config.yaml and press Retry.\n\ncannot resolve the Zentrel CA "
       "certificate path",
       kRetryQuit},
      {fail::PortInUse{.port = 7823}, "Another program is using port 7823",
       "Zentrel Desktop didn't send Zentrel's access token to it. Quit the program that listens "
       "on port 7823 and press Retry, or give Zentrel another port in general.web.bind in "
       "config.yaml.",
       kAll},
  };
  for (const auto& c : cases) {
    StatusView view = status_view(phase::Failed{c.reason});
    EXPECT_EQ(view.kind, "failed");
    EXPECT_EQ(view.title, c.title);
    EXPECT_EQ(view.detail, c.detail) << c.title;
    EXPECT_EQ(view.actions, c.actions) << c.title;
  }
}

TEST(StatusLine, NamesVersionAndState) {
  auto v = base::SemVer::parse("1.2.3");
  auto pre = base::SemVer::parse("1.2.3-rc.1+g5");
  // The port has to be found behind a bracketed IPv6 address that contains colons itself:
  // "[::1]:9000" gives 9000. The result is dereferenced unchecked because the literal is valid.
  WebTarget v6{.bind = *SocketAddr::parse("[::1]:9000"), .tls = true, .token = "t"};
  // Only a running backend shows its port, taken from the target's bind address; a default
  // WebTarget gives 7823. Each starting step reads "starting…", even Stopping, and each failure
  // reads "error", so PortInUse does not repeat its port here. An unknown version is shown as "?".
  const std::tuple<Phase, std::optional<base::SemVer>, const char*> cases[] = {
      {phase::Ready{WebTarget{}}, v, "Zentrel 1.2.3 · running (port 7823)"},
      {phase::Ready{v6}, pre, "Zentrel 1.2.3-rc.1+g5 · running (port 9000)"},
      {phase::Starting{StartStep::Stopping}, v, "Zentrel 1.2.3 · starting…"},
      {phase::Starting{StartStep::CheckingBackend}, std::nullopt, "Zentrel ? · starting…"},
      {phase::Failed{fail::TokenRejected{}}, std::nullopt, "Zentrel ? · error"},
      {phase::Failed{fail::StartTimeout{30}}, v, "Zentrel 1.2.3 · error"},
      {phase::Failed{fail::PortInUse{7823}}, v, "Zentrel 1.2.3 · error"},
  };
  for (const auto& [phase, version, line] : cases) {
    EXPECT_EQ(status_line(phase, version), line);
  }
}

// The whole DialogText is compared, so swapped button labels would fail as well as a changed
// question.
TEST(DialogTexts, BothQuestionsHaveTwoButtons) {
  EXPECT_EQ(
      close_confirm_text(),
      (DialogText{
          .title = "Close Zentrel?",
          .message = "Closing Zentrel will stop the server and any running jobs. Close anyway?",
          .ok_label = "Close Zentrel",
          .cancel_label = "Cancel"}));
  EXPECT_EQ(old_service_dialog_text(),
            (DialogText{.title = "Remove the old background service?",
                        .message = "Zentrel Desktop now runs Zentrel itself and keeps it running "
                                   "while the app is open. The old background service would "
                                   "conflict with it.\n\nYour settings, conversations and the "
                                   "zentrel command are kept.",
                        .ok_label = "Remove service",
                        .cancel_label = "Not now"}));
}

TEST(UiActionText, RoundTripsAndRefusesOthers) {
  // Reading back what to_string wrote keeps the two directions in step: a name changed in only one
  // of them fails here.
  for (UiAction action : kAll) {
    EXPECT_EQ(parse_ui_action(to_string(action)), action);
  }
  EXPECT_EQ(to_string(UiAction::OpenLogs), "open_logs");
  // Names must match exactly, so capitals, a hyphen in place of the underscore and a trailing
  // space are refused and not corrected.
  for (const char* text : {"", "Retry", "open-logs", "quit ", "restart"}) {
    EXPECT_FALSE(parse_ui_action(text)) << text;
  }
}

TEST(StatusViewJson, KeepsKeyOrderAndNullDetail) {
  // The output is compared as text, since comparing parsed JSON would not notice a changed key
  // order. An absent detail is written as null and the key stays, so a reader finds the same four
  // keys in each view. A default Starting is at the CheckingBackend step, which the title shows.
  EXPECT_EQ(to_json(status_view(phase::Starting{})),
            R"({"kind":"starting","title":"Checking the bundled Zentrel…","detail":null,)"
            R"("actions":[]})");
  // The quote and the line feeds are escaped, while the byte \xff, which is not valid UTF-8,
  // becomes U+FFFD. A log tail can hold such bytes, and the JSON has to stay valid text all the
  // same.
  EXPECT_EQ(to_json(status_view(phase::Failed{fail::StoppedUnexpectedly{"x\"y\xff", 2}})),
            R"({"kind":"failed","title":"Zentrel stopped unexpectedly",)"
            R"("detail":"exit code 2\n\nx\"y�","actions":["retry","open_logs","quit"]})");
}

}  // namespace
}  // namespace zentrel_desktop_core
