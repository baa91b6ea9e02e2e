/*
 * Sends page commands straight into invoke_handler and compares the answers, including the exact
 * rejection texts. The fixture holds a Services record that a test may still change, for example
 * by putting a channel in it; the first call moves that record into the application, and later
 * calls use what was registered. State that has to change after that point goes through ui_, which
 * shares the registered UI state. The tests are skipped without a display, because the fixture
 * creates a TestApp.
 */
#include "shell/commands.hpp"

#include <gtest/gtest.h>

// g++ 12 takes the optional command variants of try_recv for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "core/status_text.hpp"
#include "shell/tests/shell_test_app.hpp"

namespace zentrel_desktop {
namespace {

namespace core = zentrel_desktop_core;
using framework::InvokeAnswer;
using framework::invoke_answer::Reject;
using framework::invoke_answer::Resolve;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::TestApp::has_display()) {
      // GTEST_SKIP leaves SetUp at once and the test body does not run, so the bodies may rely on
      // app_ and services_ being filled.
      GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
    }
    app_ = std::make_unique<test_support::TestApp>();
    services_.emplace(test_support::bare_services(handle()));
    // Taken before call moves the record away; afterwards the tests set the stored state through
    // this handle.
    ui_ = services_->ui;
  }

  framework::AppHandle handle() const { return app_->handle(); }

  // Registers the record as the test has filled it in, before the first call.
  std::optional<InvokeAnswer> call(const std::string& command, nlohmann::json args) {
    // services_ holds a value only until the first call. A test must therefore set its channels
    // and paths before that, since later there is no record left to change.
    if (services_) {
      register_services(handle(), *std::move(services_));
      services_.reset();
    }
    // The window wraps a null pointer, so the commands tested here have to answer without a real
    // one.
    auto window = framework::Window(nullptr);
    return invoke_handler(handle(), framework::Invoke{.command = command,
                                                      .args = std::move(args),
                                                      .window = window,
                                                      .url = "zentrel-app://localhost/"});
  }

  // The resolved value's JSON text, or "reject: <text>".
  std::string answer_text(const std::string& command, nlohmann::json args) {
    auto got = call(command, std::move(args));
    // This text cannot be mistaken for a resolved string, because dump puts quotes around those.
    if (!got) {
      return "not handled";
    }
    if (const auto* r = std::get_if<Resolve>(&*got)) {
      return r->value.dump();
    }
    return "reject: " + std::get<Reject>(*got).text;
  }

  // Declared first and so destroyed last, after the record that was built from its handle.
  std::unique_ptr<test_support::TestApp> app_;
  std::optional<Services> services_;
  SharedUiState ui_;
};

TEST_F(Commands, AnswersAndRejectionTexts) {
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string expected;
  };
  // The rows run in order against one application and share its state. The second theme_get shows
  // that the three rejected theme_set calls stored nothing; the later ones read back dark and then
  // light. Names must match exactly: "Status" with a capital and "theme_get " with a trailing
  // space are both unknown.
  const std::vector<Case> cases{
      {"theme_get", nlohmann::json::object(), "null"},
      {"theme_set",
       {{"theme", "blue"}},
       "reject: invalid args `theme` for command `theme_set`: unknown variant `blue`, expected one "
       "of `light`, `dark`"},
      {"theme_set", nlohmann::json::object(),
       "reject: invalid args `theme` for command `theme_set`: command theme_set missing required "
       "key theme"},
      {"theme_set",
       {{"theme", 3}},
       "reject: invalid args `theme` for command `theme_set`: invalid type: number, expected a "
       "string"},
      {"theme_get", nlohmann::json::object(), "null"},
      {"theme_set", {{"theme", "dark"}}, "null"},
      {"theme_get", nlohmann::json::object(), "\"dark\""},
      {"theme_set", {{"theme", "light"}}, "null"},
      {"theme_get", nlohmann::json::object(), "\"light\""},
      {"act", nlohmann::json::object(),
       "reject: invalid args `action` for command `act`: command act missing required key action"},
      {"act",
       {{"action", "reboot"}},
       "reject: invalid args `action` for command `act`: unknown variant `reboot`, expected one of "
       "`retry`, `open_logs`, `quit`"},
      {"update_status", nlohmann::json::object(), "null"},
      {"update_install", nlohmann::json::object(), "reject: updates unsupported"},
      {"clipboard_image_png", nlohmann::json::object(),
       "reject: clipboard_image_png is Linux-only"},
      {"clipboard_image_png", {{"anything", 1}}, "reject: clipboard_image_png is Linux-only"},
      {"Status", nlohmann::json::object(), "not handled"},
      {"theme_get ", nlohmann::json::object(), "not handled"},
      {"plugin:opener|open_url", nlohmann::json::object(), "not handled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_text(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
}

TEST_F(Commands, StatusBeforeAnyPublishShowsTheFirstStartingStep) {
  auto got = call("status", nlohmann::json::object());
  ASSERT_TRUE(got);
  // A reference into got, which has to stay alive as long as value is used.
  const auto& value = std::get<Resolve>(*got).value;
  EXPECT_EQ(value["kind"], "starting");
  EXPECT_TRUE(value["detail"].is_null());
  EXPECT_EQ(value["actions"], nlohmann::json::array());
  EXPECT_EQ(value["title"],
            core::status_view(core::phase::Starting{core::StartStep::CheckingBackend}).title);
  // The page receives the keys in the record's own order.
  const std::string text = value.dump();
  // Comparing positions in the text fixes the order kind, title, detail, actions. A JSON object
  // that sorts its keys would put actions first and fail here.
  EXPECT_LT(text.find("\"kind\""), text.find("\"title\"")) << text;
  EXPECT_LT(text.find("\"title\""), text.find("\"detail\"")) << text;
  EXPECT_LT(text.find("\"detail\""), text.find("\"actions\"")) << text;
}

TEST_F(Commands, UpdateStatusFollowsTheStoredState) {
  ui_->update.set(UpdateStatus{core::update_status::Available{.version = "0.31.0"}});
  EXPECT_EQ(answer_text("update_status", {}), R"({"state":"available","version":"0.31.0"})");
  // The first call has moved the record into the application by now. The change is still seen
  // because ui_ refers to the same state and not to a copy.
  ui_->update.set(UpdateStatus{core::update_status::Installing{}});
  EXPECT_EQ(answer_text("update_status", {}), R"({"state":"installing"})");
}

TEST_F(Commands, RetryReachesTheControllerUntilItsChannelCloses) {
  auto [tx, rx] = base::make_channel<core::ControllerCommand>();
  // Has to be in the record before the first call. A retry then arrives on this channel as a Boot
  // command.
  services_->controller = tx;
  EXPECT_EQ(answer_text("act", {{"action", "retry"}}), "null");
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<core::Boot>(*got));
  { auto gone = std::move(rx); }
  // With the receiver destroyed the channel is closed, although tx and its copy still exist. The
  // failed send must reach the page as a rejection and not as a null success.
  EXPECT_EQ(answer_text("act", {{"action", "retry"}}), "reject: sending on a closed channel");
}

TEST_F(Commands, OpenLogsOpensTheLogFolder) {
  // The space in log_dir shows that the folder name is passed on whole, neither split nor escaped.
  services_->paths = Paths{.backend_exe = "/x/zentrel",
                           .app_data_dir = "/x",
                           .log_dir = "/x/logs dir",
                           .config_dir = "/x/config"};
  EXPECT_EQ(answer_text("act", {{"action", "open_logs"}}), "null");
  EXPECT_EQ(app_->opened(), std::vector<std::string>{"path /x/logs dir"});
}

TEST_F(Commands, UpdateInstallQueuesOnTheUpdaterChannel) {
  auto [tx, rx] = base::make_channel<core::UpdateEvent>();
  // Without this sender the same command is rejected as unsupported, as the table of answers above
  // expects.
  services_->updater = tx;
  EXPECT_EQ(answer_text("update_install", {}), "null");
  // The null answer means queued and not installed: the event is still waiting in the channel at
  // this point.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<core::update_event::Install>(*got));
  { auto gone = std::move(rx); }
  EXPECT_EQ(answer_text("update_install", {}), "reject: sending on a closed channel");
}

}  // namespace
}  // namespace zentrel_desktop
