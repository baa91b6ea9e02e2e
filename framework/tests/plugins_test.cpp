// Dialogs, desktop notifications, the opener and logging, each used the way a
// person or the desktop would: dialogs answered by finding them on screen,
// notifications clicked through the notification daemon.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "framework/dialogs.hpp"
#include "framework/log.hpp"
#include "framework/notification.hpp"
#include "framework/opener.hpp"
#include "framework/tests/test_app.hpp"

namespace framework {
namespace {

const std::map<std::string, std::string> kPages = {
    {"/index.html", "<!doctype html><p>plug-ins</p>"}};

struct ShownDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};

// Finds the message dialog on screen, reads it, and presses the button with
// the label; runs on the main thread.
std::optional<ShownDialog> answer_dialog(const std::string& label) {
  GList* windows = gtk_window_list_toplevels();
  std::optional<ShownDialog> found;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || gtk_widget_get_visible(GTK_WIDGET(w->data)) == FALSE) {
      continue;
    }
    auto* dialog = GTK_DIALOG(w->data);
    ShownDialog shown;
    shown.title = gtk_window_get_title(GTK_WINDOW(dialog));
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    shown.message = text != nullptr ? text : "";
    g_free(text);
    GtkWidget* chosen = nullptr;
    for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
      if (button == nullptr) {
        continue;
      }
      const std::string l = gtk_button_get_label(GTK_BUTTON(button));
      shown.buttons.push_back(l);
      if (l == label) {
        chosen = button;
      }
    }
    if (chosen != nullptr) {
      gtk_dialog_response(dialog, gtk_dialog_get_response_for_widget(dialog, chosen));
    }
    found = shown;
    break;
  }
  g_list_free(windows);
  return found;
}

std::optional<ShownDialog> answer_from(const AppHandle& h, const std::string& label) {
  std::optional<ShownDialog> shown;
  test_support::eventually([&] {
    auto promise = std::make_shared<std::promise<std::optional<ShownDialog>>>();
    auto future = promise->get_future();
    h.run_on_main([promise, label] { promise->set_value(answer_dialog(label)); });
    shown = future.get();
    return shown.has_value();
  });
  return shown;
}

TEST(Dialogs, ABlockingConfirmationIsAnsweredWithItsOwnLabels) {
  test_support::TempHome home;
  AppBuilder builder;
  builder.plugin(dialog_plugin());
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [](const AppHandle& h) {
    auto facility = dialogs(h);
    ASSERT_NE(facility, nullptr);
    for (const auto& [press, expected] :
         {std::pair{"Stop and quit", true}, std::pair{"Keep running", false}}) {
      auto answer = std::async(std::launch::async, [&] {
        return facility->blocking_show(MessageDialog{.title = "Quit?",
                                                     .message = "Stop the server?",
                                                     .kind = DialogKind::Warning,
                                                     .ok_label = "Stop and quit",
                                                     .cancel_label = "Keep running",
                                                     .parent = std::nullopt});
      });
      auto shown = answer_from(h, press);
      ASSERT_TRUE(shown.has_value());
      EXPECT_EQ(shown->title, "Quit?");
      EXPECT_EQ(shown->message, "Stop the server?");
      EXPECT_EQ(shown->buttons.size(), 2u);
      EXPECT_EQ(answer.get(), expected);
    }
  });
}

TEST(Dialogs, ANonBlockingDialogAnswersOnAnotherThreadAndAnInfoHasOneButton) {
  test_support::TempHome home;
  AppBuilder builder;
  builder.plugin(dialog_plugin());
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [](const AppHandle& h) {
    auto answered = std::make_shared<std::promise<std::pair<bool, bool>>>();
    dialogs(h)->show(MessageDialog{.title = "Up to date",
                                   .message = "You're up to date (v1.0.0)",
                                   .kind = DialogKind::Info,
                                   .ok_label = "OK",
                                   .cancel_label = std::nullopt,
                                   .parent = std::nullopt},
                     [answered, h](bool ok) {
                       answered->set_value({ok, h.on_main_thread()});
                     });
    auto shown = answer_from(h, "OK");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->buttons, (std::vector<std::string>{"OK"}));
    auto [ok, on_main] = answered->get_future().get();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(on_main);
  });
}

TEST(Dialogs, AQuestionStillOpenAtExitIsAnsweredWithCancel) {
  test_support::TempHome home;
  AppBuilder builder;
  builder.plugin(dialog_plugin());
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  std::future<bool> answer;
  test_support::run_with(*app, [&](const AppHandle& h) {
    answer = std::async(std::launch::async, [h] {
      return dialogs(h)->blocking_show(MessageDialog{.title = "Old service",
                                                     .message = "Remove it?",
                                                     .kind = DialogKind::Info,
                                                     .ok_label = "Remove",
                                                     .cancel_label = "Keep",
                                                     .parent = std::nullopt});
    });
    // Seen on screen, left unanswered.
    ASSERT_TRUE(answer_from(h, "no such button").has_value());
  });
  EXPECT_FALSE(answer.get());
}

TEST(Notifications, AClickOnAShownNotificationReachesTheListenersAsTap) {
  test_support::TempHome home;
  AppBuilder builder;
  builder.plugin(notification_plugin());
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [](const AppHandle& h) {
    auto facility = notifications(h);
    ASSERT_NE(facility, nullptr);
    auto [tx, rx] = base::make_channel<std::pair<NotificationAction, bool>>();
    ASSERT_TRUE(facility
                    ->on_action([tx = tx, h](const NotificationAction& a) {
                      tx.send({a, h.on_main_thread()});
                    })
                    .ok());
    auto shown =
        facility->show(Notification{.title = "Task finished",
                                    .body = "Fix the build",
                                    .extra = {{"convo", "0f8fad5b-d9cb-469f-a165-70867728950e"}}},
                       [](const std::string& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(shown.ok()) << shown.error().text;
    // The daemon may need a moment to list the notification.
    std::variant<std::pair<NotificationAction, bool>, base::RecvError> got =
        base::RecvError::Timeout;
    test_support::eventually([&] {
      if (std::system("dunstctl action 0 >/dev/null 2>&1") != 0) {
        return false;
      }
      got = rx.recv_timeout(std::chrono::seconds(2));
      return got.index() == 0;
    });
    ASSERT_EQ(got.index(), 0u) << "no action arrived";
    const auto& [action, on_main] = std::get<0>(got);
    EXPECT_EQ(action.kind, "tap");
    ASSERT_TRUE(action.notification.has_value());
    EXPECT_EQ(action.notification->title, "Task finished");
    EXPECT_EQ(action.notification->extra.at("convo"), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_FALSE(on_main);
  });
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(Opener, UrlsAndFoldersGoToTheHandlerAndGrantedLinkClicksAreTakenOver) {
  test_support::TempHome home;
  const auto log = home.dir() / "opener.log";
  ::setenv("ZD_OPENER_LOG", log.c_str(), 1);
  auto pages = kPages;
  pages["/index.html"] =
      R"(<!doctype html><html><head><script src="click.js"></script></head><body></body></html>)";
  pages["/click.js"] = R"js(window.addEventListener('load', function () {
  var a = document.createElement('a');
  a.href = 'https://example.com/docs';
  a.target = '_blank';
  document.body.appendChild(a);
  a.click();
  var b = document.createElement('a');
  b.href = 'ftp://example.com/file';
  b.target = '_blank';
  document.body.appendChild(b);
  b.addEventListener('click', function (e) { e.preventDefault(); });
  b.click();
});)js";
  AppBuilder builder;
  builder.plugin(opener_plugin());
  auto app = builder.build(test_support::test_settings(
      pages, {test_support::Grant{"plugin:opener|open_url", "main", kLocalOrigin}}));
  ASSERT_TRUE(app.ok());
  test_support::run_with(*app, [&](const AppHandle& h) {
    auto facility = opener(h);
    ASSERT_NE(facility, nullptr);
    EXPECT_TRUE(facility->open_path(home.dir() / "logs").ok());
    EXPECT_FALSE(facility->open_url("not a url").ok());
    auto options = test_support::window_options("main");
    options.on_new_window = [](const std::string&) {};
    ASSERT_TRUE(h.create_window(options).ok());
    EXPECT_TRUE(test_support::eventually([&] { return lines_of(log).size() == 2; }));
  });
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{"path " + (home.dir() / "logs").string(),
                                                     "url https://example.com/docs"}));
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Opener, ErrorTextsNameTheUrlWithoutItsQueryOrUserInfo) {
  test_support::TempHome home;
  ::unsetenv("ZD_OPENER_LOG");
  AppBuilder builder;
  builder.plugin(opener_plugin());
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok());
  auto facility = opener(app->handle());
  ASSERT_NE(facility, nullptr);
  struct Case {
    std::string url;
    std::string named;  // what the error text still says of it
  };
  const std::vector<Case> cases{
      // No handler knows the scheme, so the launch fails.
      {"zd-no-handler://127.0.0.1:7823/c/1?token=secret-5f3a#frag", "127.0.0.1:7823/c/1"},
      {"zd-no-handler://user:secret-5f3a@example.com/x", "example.com/x"},
      {"http://bad host/?token=secret-5f3a", "bad host/"},
  };
  for (const Case& c : cases) {
    auto opened = facility->open_url(c.url);
    ASSERT_FALSE(opened.ok()) << c.url;
    EXPECT_EQ(opened.error().text.find("secret-5f3a"), std::string::npos) << opened.error().text;
    EXPECT_NE(opened.error().text.find(c.named), std::string::npos) << opened.error().text;
  }
}

TEST(Logging, FourTargetsInOrderWithTargetNamesAndRotation) {
  test_support::TempHome home;
  AppBuilder builder;
  LogOptions options;
  options.targets = LogOptions::default_targets();
  options.targets.push_back(log_target::LogDir{"desktop"});
  options.targets.push_back(log_target::Stdout{});
  builder.plugin(log_plugin(options));
  ::testing::internal::CaptureStdout();
  auto app = builder.build(test_support::test_settings(kPages, {}));
  ASSERT_TRUE(app.ok()) << app.error().text;
  log_at(LogLevel::Info, "zentrel_desktop::bridge", "phase {}", "ready");
  log_at(LogLevel::Debug, "zentrel_desktop::bridge", "dropped {}", 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto dir = home.dir() / "data" / "com.example.zdfwtest" / "logs";
  EXPECT_EQ(count(out, "[zentrel_desktop::bridge][info] phase ready"), 2u) << out;
  EXPECT_EQ(count(out, "dropped"), 0u);
  for (const char* file : {"FwTest.log", "desktop.log"}) {
    SCOPED_TRACE(file);
    const std::string text = read_all(dir / file);
    EXPECT_EQ(count(text, "[zentrel_desktop::bridge][info] phase ready"), 1u) << text;
    EXPECT_EQ(count(text, "dropped"), 0u);
  }
  ::testing::internal::CaptureStdout();
  const std::string filler(1000, 'x');
  for (int i = 0; i < 100; ++i) {
    log_at(LogLevel::Warn, "framework::test", "{} {}", i, filler);
  }
  (void)::testing::internal::GetCapturedStdout();
  for (const char* file : {"FwTest.log", "desktop.log", "FwTest.1.log", "desktop.1.log"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(std::filesystem::exists(dir / file));
    EXPECT_LE(std::filesystem::file_size(dir / file), 40'000u);
  }
  EXPECT_NE(read_all(dir / "desktop.log").find("99 xxx"), std::string::npos);
}

}  // namespace
}  // namespace framework
