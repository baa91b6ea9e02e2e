// The whole application in the test process against the embedded stand-in
// backend on its default port.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/install.hpp"
#include "core/status_text.hpp"
#include "shell/backend_blob.hpp"
#include "tests/e2e/shell_harness.hpp"
#include "tests/support/status_notifier_watcher.hpp"

namespace zentrel_desktop::e2e {
namespace {

constexpr const char* kToken = "e2e-token-5f3a9c";
constexpr const char* kBackendRoot = "http://127.0.0.1:7823/";
constexpr const char* kLocalRoot = "zentrel-app://localhost";

class AppE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a display: run under scripts/with-session.sh";
    }
  }
};

std::string invoke(const std::string& command, const std::string& args = "{}") {
  return "window.zentrelDesktop.core.invoke('" + command + "'," + args + ")";
}

// Records every notification sent on the session bus, as the daemon sees it.
class NotifyMonitor {
 public:
  explicit NotifyMonitor(fs::path file) : file_(std::move(file)) {
    const std::string command =
        "dbus-monitor --session \"interface='org.freedesktop.Notifications',member='Notify'\" > '" +
        file_.string() + "' 2>/dev/null & echo $!";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
      if (std::fscanf(pipe, "%d", &pid_) != 1) {
        pid_ = 0;
      }
      ::pclose(pipe);
    }
    // The monitor is listening once it has written its own greeting.
    eventually([&] { return !read_file(file_).empty(); }, 10s);
  }
  ~NotifyMonitor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
    }
  }
  NotifyMonitor(const NotifyMonitor&) = delete;
  NotifyMonitor& operator=(const NotifyMonitor&) = delete;

  bool saw(const std::string& text) const {
    return read_file(file_).find(text) != std::string::npos;
  }

 private:
  fs::path file_;
  int pid_ = 0;
};

bool post_finished_task(const std::string& convo, const std::string& title) {
  const std::string command = std::string("curl -s -o /dev/null -d '' '") + kBackendRoot +
                              "test/finish-task?token=" + kToken + "&convo=" + convo +
                              "&title=" + title + "'";
  return std::system(command.c_str()) == 0;
}

// The feed carries only events posted after it connected, and events posted
// while it reconnects are lost: posts finished tasks titled `prefix`-N until
// the daemon shows one. The title shown; empty when none was, or a post failed.
std::string post_until_shown(const NotifyMonitor& monitor, const std::string& convo,
                             const std::string& prefix) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string title = prefix + "-" + std::to_string(attempt);
    if (!post_finished_task(convo, title)) {
      return {};
    }
    if (eventually([&] { return monitor.saw(title); }, 3s)) {
      return title;
    }
  }
  return {};
}

TEST_F(AppE2e, FirstStartShowsTheStatusPageThenTheBackendUi) {
  Shell shell(Options{.config = config_yaml(kToken, "  startup_delay_ms: 6000\n")});
  std::uint32_t backend = 0;
  const int code = shell.run([&](Shell& s) {
    // The backend is installed into its versioned folder (beside the
    // window's start, so it may still be under way).
    EXPECT_TRUE(eventually([&] {
      return fs::is_regular_file(s.app_dir() / "bin" / std::string(BACKEND_VERSION_DIR) /
                                 "zentrel");
    }));
    ASSERT_TRUE(s.wait_for_url_prefix(kLocalRoot));
    // The status page shows the waiting step while the backend delays its start.
    EXPECT_TRUE(eventually([&] {
      return s.eval("document.getElementById('title').textContent")["v"] ==
             "Waiting for Zentrel to be ready\u2026";
    })) << s.eval("document.getElementById('title').textContent").dump();
    auto view = s.eval(invoke("status"));
    ASSERT_TRUE(view["ok"].get<bool>()) << view.dump();
    EXPECT_EQ(view["v"]["kind"], "starting");
    EXPECT_TRUE(view["v"]["actions"].empty());
    EXPECT_TRUE(s.eval("window.zentrelShell")["v"] == "desktop");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.screenshot("status-page-starting");

    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));
    EXPECT_EQ(s.url(), std::string(kBackendRoot) + "?token=" + kToken);
    // The address changes before the backend's document has loaded.
    ASSERT_TRUE(eventually([&] {
      auto loaded =
          s.eval("document.readyState === 'complete' && document.getElementById('shell') !== null");
      return loaded["ok"] == true && loaded["v"] == true;
    }));
    // The shell's marker cannot be overwritten by the page.
    auto shell_marker = s.eval("(window.zentrelShell='web', window.zentrelShell)");
    EXPECT_EQ(shell_marker["v"], "desktop") << shell_marker.dump();
    EXPECT_TRUE(s.eventually_tray("Zentrel 0.30.0 \u00b7 running (port 7823)"));
    EXPECT_EQ(s.eval("document.getElementById('shell').textContent")["v"], "Shell: desktop");
    // Give the engine a moment to paint the new document before the capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.screenshot("backend-ui");
    backend = s.backend_pid().value_or(0);
    EXPECT_NE(backend, 0U);
  });
  EXPECT_EQ(code, 0);
  // Quitting stopped the backend and removed its pid file.
  EXPECT_FALSE(fs::exists(shell.pidfile()));
  if (backend != 0) {
    EXPECT_FALSE(process_alive(backend));
  }
}

TEST_F(AppE2e, EachPageCallsOnlyWhatItsOriginIsGranted) {
  Shell shell(Options{.config = config_yaml(kToken, "  startup_delay_ms: 6000\n")});
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_url_prefix(kLocalRoot));
    struct Case {
      std::string command;
      std::string args;
      bool admitted;
      std::string answer_or_error;
    };
    const std::vector<Case> local_cases{
        {"status", "{}", true, ""},
        {"theme_get", "{}", true, "null"},
        {"act", "{}", false,
         "invalid args `action` for command `act`: command act missing "
         "required key action"},
        {"theme_set", "{theme:'dark'}", false, "Command theme_set not allowed by ACL"},
        {"update_status", "{}", false, "Command update_status not allowed by ACL"},
        {"clipboard_image_png", "{}", false, "Command clipboard_image_png not allowed by ACL"},
        {"plugin:opener|open_url", "{url:'https://example.com/'}", false,
         "Command plugin:opener|open_url not allowed by ACL"},
    };
    for (const Case& c : local_cases) {
      auto got = s.eval(invoke(c.command, c.args));
      EXPECT_EQ(got["ok"].get<bool>(), c.admitted) << c.command << " " << got.dump();
      if (!c.answer_or_error.empty()) {
        const std::string text = c.admitted ? got["v"].dump() : got["e"].get<std::string>();
        EXPECT_EQ(text, c.answer_or_error) << c.command;
      }
    }

    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));
    // The backend UI reports its own theme as it loads; let it finish first.
    ASSERT_TRUE(eventually([&] { return theme_get(*s.ui()).has_value(); }));
    const std::vector<Case> remote_cases{
        {"theme_set", "{theme:'dark'}", true, "null"},
        {"theme_set", "{theme:'blue'}", false,
         "invalid args `theme` for command `theme_set`: unknown variant `blue`, expected one of "
         "`light`, `dark`"},
        {"update_status", "{}", true, "null"},
        {"update_install", "{}", false, "updates unsupported"},
        {"clipboard_image_png", "{}", false, "clipboard_image_png is Linux-only"},
        {"status", "{}", false, "Command status not allowed by ACL"},
        {"act", "{action:'quit'}", false, "Command act not allowed by ACL"},
        {"theme_get", "{}", false, "Command theme_get not allowed by ACL"},
        {"Theme_set", "{theme:'dark'}", false, "Command Theme_set not allowed by ACL"},
    };
    for (const Case& c : remote_cases) {
      auto got = s.eval(invoke(c.command, c.args));
      EXPECT_EQ(got["ok"].get<bool>(), c.admitted) << c.command << " " << got.dump();
      const std::string text = c.admitted ? got["v"].dump() : got["e"].get<std::string>();
      EXPECT_EQ(text, c.answer_or_error) << c.command;
    }
    // The theme the backend UI set is what the status page reads back.
    EXPECT_EQ(theme_get(*s.ui()), Theme::Dark);
    // A link the opener's script takes over is cancelled and opens nothing.
    s.eval(
        "(()=>{const a=document.createElement('a');a.href='https://example.com/blank';"
        "a.target='_blank';document.body.appendChild(a);a.click();return 1;})()");
  });
  EXPECT_EQ(code, 0);
  for (const std::string& line : shell.opener_lines()) {
    EXPECT_EQ(line.find("example.com/blank"), std::string::npos) << line;
  }
}

TEST_F(AppE2e, LinksStayOpenOutsideRestartOrAreRefused) {
  Shell shell(Options{});
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    const auto first_backend = s.backend_pid();

    // The backend's own origin stays in the window.
    s.eval("(location.href='/?token=" + std::string(kToken) + "&page=2', 1)");
    EXPECT_TRUE(s.wait_for_url_prefix(std::string(kBackendRoot) + "?token=" + kToken + "&page=2"))
        << s.url();

    // A foreign link goes to the system browser, the window stays.
    const std::string before = s.url();
    s.eval("(location.href='https://example.com/docs', 1)");
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : s.opener_lines()) {
        if (line == "url https://example.com/docs") {
          return true;
        }
      }
      return false;
    }));
    // A file URL is refused; window.open never opens a window.
    s.eval("(location.href='file:///etc/hostname', 1)");
    auto opened = s.eval("String(window.open('https://example.com/popup'))");
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : s.opener_lines()) {
        if (line == "url https://example.com/popup") {
          return true;
        }
      }
      return false;
    })) << opened.dump();
    EXPECT_EQ(s.url(), before);
    for (const auto& line : s.opener_lines()) {
      EXPECT_EQ(line.find("file:"), std::string::npos) << line;
    }

    // The restart link restarts the backend and leaves the page where it is.
    s.eval("(location.href='zentrel-desktop:restart', 1)");
    EXPECT_TRUE(eventually([&] {
      auto now = s.backend_pid();
      return now && first_backend && *now != *first_backend;
    }));
    EXPECT_TRUE(s.wait_for_url_prefix(kBackendRoot));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(AppE2e, FailedBackendOffersRetryOpenLogsAndQuit) {
  Shell shell(Options{.config = config_yaml(kToken, "  exit_code: 3\n  exit_after_ms: 300\n")});
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_kind("failed"));
    ASSERT_TRUE(s.wait_for_url_prefix(kLocalRoot));
    auto view = s.eval(invoke("status"));
    ASSERT_TRUE(view["ok"].get<bool>()) << view.dump();
    EXPECT_EQ(view["v"]["kind"], "failed");
    EXPECT_FALSE(view["v"]["title"].get<std::string>().empty());
    // The page renders one button per action, Retry first.
    auto buttons = s.eval(
        "new Promise(r=>setTimeout(()=>r(Array.from(document.querySelectorAll('#actions "
        "button')).map(b=>b.textContent)),700))");
    std::vector<std::string> labels;
    for (const auto& action : view["v"]["actions"]) {
      const std::string name = action.get<std::string>();
      labels.push_back(name == "retry" ? "Retry" : name == "open_logs" ? "Open logs" : "Quit");
    }
    EXPECT_EQ(buttons["v"], nlohmann::json(labels));
    s.screenshot("status-page-failed");

    // Open logs hands the log folder to the opener.
    auto opened = s.eval(invoke("act", "{action:'open_logs'}"));
    EXPECT_TRUE(opened["ok"].get<bool>()) << opened.dump();
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : s.opener_lines()) {
        if (line == "path " + s.log_dir().string()) {
          return true;
        }
      }
      return false;
    }));

    // Retry boots again: with a healthy configuration it now reaches the UI.
    s.write_config(config_yaml(kToken));
    auto retried = s.eval(invoke("act", "{action:'retry'}"));
    EXPECT_TRUE(retried["ok"].get<bool>()) << retried.dump();
    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));

    // Dying while Ready sends the window back to the status page.
    const auto pid = s.backend_pid();
    ASSERT_TRUE(pid.has_value());
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_TRUE(s.wait_for_kind("failed"));
    EXPECT_TRUE(s.wait_for_url_prefix(kLocalRoot));

    // Quit from the page ends the program by itself, with status 0.
    s.fire(invoke("act", "{action:'quit'}") + ";");
    EXPECT_TRUE(s.wait_for_exit());
  });
  EXPECT_EQ(code, 0);
}

TEST_F(AppE2e, EachKindOfBackendFailureShowsItsStatusAndButtons) {
  struct Case {
    std::string name;
    std::string test_keys;
    bool unpack_fails;
    std::string title;
    std::vector<std::string> buttons;
  };
  const std::vector<std::string> all = {"Retry", "Open logs", "Quit"};
  const std::vector<Case> cases{
      {"missing executable", "", true, "The Zentrel backend is missing from this app", {"Quit"}},
      {"bad --version banner", "  version_banner: \"nonsense\"\n", false,
       "The bundled Zentrel backend failed to run", all},
      {"--version fails", "  version_exit_code: 2\n", false,
       "The bundled Zentrel backend failed to run", all},
      {"token rejected",
       "  commands_status: 401\n",
       false,
       "The backend rejected the access token",
       {"Retry", "Quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(Options{.config = config_yaml(kToken, c.test_keys)});
    if (c.unpack_fails) {
      // A folder in the way of the temporary file: unpacking fails and leaves nothing.
      const fs::path dir = shell.app_dir() / "bin" / std::string(BACKEND_VERSION_DIR);
      write_file(zentrel_desktop_core::tmp_sibling(dir / "zentrel") / "in-the-way", "x");
    }
    const int code = shell.run([&](Shell& s) {
      ASSERT_TRUE(s.wait_for_kind("failed"));
      ASSERT_TRUE(s.wait_for_url_prefix(kLocalRoot));
      auto rendered = s.eval(
          "new Promise(r=>setTimeout(()=>r([document.getElementById('title').textContent,"
          "Array.from(document.querySelectorAll('#actions button')).map(b=>b.textContent)]),700))");
      ASSERT_TRUE(rendered["ok"].get<bool>()) << rendered.dump();
      EXPECT_EQ(rendered["v"][0], c.title);
      EXPECT_EQ(rendered["v"][1], nlohmann::json(c.buttons));
      s.fire(invoke("act", "{action:'quit'}") + ";");
      EXPECT_TRUE(s.wait_for_exit());
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(shell.pidfile()));
  }
}

TEST_F(AppE2e, FinishedTaskNotifiesOnlyWhenTheWindowIsNotInFront) {
  // A tray host shows the icon, so closing hides the window.
  zd_test::StatusNotifierWatcher watcher(true);
  ASSERT_TRUE(watcher.appear());
  Shell shell(Options{});
  NotifyMonitor monitor(shell.home() / "notify.log");
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    ASSERT_TRUE(eventually([&] { return s.app().tray_by_id("zentrel-tray")->shown_by_host(); }));
    // Closing with the tray icon on the screen hides the window.
    s.request_close();
    ASSERT_TRUE(eventually([&] {
      auto visible = s.window()->is_visible();
      return visible && !*visible;
    }));
    EXPECT_TRUE(s.app().tray_by_id("zentrel-tray").has_value());
    const std::string convo = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::string shown_title = post_until_shown(monitor, convo, "hidden");
    ASSERT_FALSE(shown_title.empty()) << "no notification shown";
    // A click shows the window and opens the conversation in the page.
    ASSERT_TRUE(eventually([] { return std::system("dunstctl action 0 2>/dev/null") == 0; }, 10s));
    EXPECT_TRUE(eventually([&] {
      auto visible = s.window()->is_visible();
      return visible && *visible;
    }));
    EXPECT_TRUE(eventually(
        [&] { return s.eval("document.getElementById('convo').textContent")["v"] == convo; }, 15s))
        << s.url() << " "
        << s.eval(
                "typeof window.zentrelOpenConvo + ' ' + document.readyState + ' ' + "
                "performance.now()")
               .dump();

    // Visible and focused: the next event raises nothing. A third one, posted
    // once the window is hidden again, shows that the second was handled.
    auto focused = s.window()->is_focused();
    if (!focused || !*focused) {
      GTEST_SKIP() << "the window did not get the focus on this display";
    }
    ASSERT_TRUE(post_finished_task("11111111-2222-4333-8444-555555555555", "in-front"));
    // The shell tells nothing of a notification it held back; give the feed a
    // moment to deliver the event before the window goes away.
    std::this_thread::sleep_for(1500ms);
    s.request_close();
    ASSERT_TRUE(eventually([&] {
      auto visible = s.window()->is_visible();
      return visible && !*visible;
    }));
    ASSERT_FALSE(
        post_until_shown(monitor, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "hidden-again").empty());
    EXPECT_FALSE(monitor.saw("in-front"));
  });
  EXPECT_EQ(code, 0);
}

// What a visible message dialog shows, read on the main thread.
struct ShownDialog {
  GtkWidget* widget = nullptr;
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

std::optional<ShownDialog> shown_dialog(const Shell& s) {
  auto [tx, rx] = base::make_channel<std::optional<ShownDialog>>();
  s.app().run_on_main([tx = tx] {
    std::optional<ShownDialog> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        continue;
      }
      GtkDialog* dialog = GTK_DIALOG(l->data);
      const auto label = [dialog](int response) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
        return button != nullptr ? std::string(gtk_button_get_label(GTK_BUTTON(button))) : "";
      };
      gchar* text = nullptr;
      g_object_get(l->data, "text", &text, nullptr);
      found = ShownDialog{.widget = GTK_WIDGET(l->data),
                          .title = gtk_window_get_title(GTK_WINDOW(l->data)),
                          .message = text != nullptr ? text : "",
                          .ok_label = label(GTK_RESPONSE_OK),
                          .cancel_label = label(GTK_RESPONSE_CANCEL)};
      g_free(text);
    }
    g_list_free(all);
    (void)tx.send(found);
  });
  auto got = rx.recv_timeout(2s);
  return got.index() == 0 ? std::get<0>(got) : std::nullopt;
}

TEST_F(AppE2e, WithoutTrayClosingAsksAndOkQuits) {
  Shell shell(Options{.with_tray_icon = false});
  std::uint32_t backend = 0;
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    EXPECT_FALSE(s.app().tray_by_id("zentrel-tray").has_value());
    backend = s.backend_pid().value_or(0);
    ASSERT_NE(backend, 0U);
    struct Case {
      const char* name;
      int response;
      bool quits;
    };
    const Case cases[] = {
        {"Cancel", GTK_RESPONSE_CANCEL, false},
        {"dismissed", GTK_RESPONSE_DELETE_EVENT, false},
        {"OK", GTK_RESPONSE_OK, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      s.request_close();
      std::optional<ShownDialog> dialog;
      ASSERT_TRUE(eventually([&] { return (dialog = shown_dialog(s)).has_value(); }));
      EXPECT_EQ(dialog->title, "Close Zentrel?");
      EXPECT_EQ(dialog->message,
                "Closing Zentrel will stop the server and any running jobs. Close anyway?");
      EXPECT_EQ(dialog->ok_label, "Close Zentrel");
      EXPECT_EQ(dialog->cancel_label, "Cancel");
      if (c.quits) {
        s.screenshot("close-confirmation");
      }
      s.app().run_on_main([widget = dialog->widget, response = c.response] {
        gtk_dialog_response(GTK_DIALOG(widget), response);
      });
      if (c.quits) {
        // The program ends by itself.
        EXPECT_TRUE(s.wait_for_exit());
        break;
      }
      // Everything stays as it was: the window, the backend, the program.
      EXPECT_TRUE(eventually([&] { return !shown_dialog(s).has_value(); }));
      EXPECT_FALSE(s.wait_for_exit(2s));
      auto visible = s.window()->is_visible();
      EXPECT_TRUE(visible && *visible);
      EXPECT_EQ(status(*s.ui()).kind, "ready");
      EXPECT_TRUE(process_alive(backend));
      EXPECT_EQ(s.backend_pid(), backend);
    }
  });
  EXPECT_EQ(code, 0);
  // Quitting stopped the backend and removed its pid file.
  EXPECT_FALSE(fs::exists(shell.pidfile()));
  if (backend != 0) {
    EXPECT_FALSE(process_alive(backend));
  }
}

// The message dialog on the screen, if one is.
GtkWidget* shown_message_dialog(const Shell& s) {
  auto [tx, rx] = base::make_channel<GtkWidget*>();
  s.app().run_on_main([tx = tx] {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found = GTK_WIDGET(l->data);
      }
    }
    g_list_free(all);
    (void)tx.send(found);
  });
  auto got = rx.recv_timeout(2s);
  return got.index() == 0 ? std::get<0>(got) : nullptr;
}

TEST_F(AppE2e, ClosingHidesTheWindowOnlyWhileATrayHostShowsTheIcon) {
  zd_test::StatusNotifierWatcher watcher(false);
  ASSERT_TRUE(watcher.connected());
  Shell shell(Options{});
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));
    const auto tray = s.app().tray_by_id("zentrel-tray");
    ASSERT_TRUE(tray.has_value());
    const auto visible = [&] {
      auto v = s.window()->is_visible();
      return v && *v;
    };
    // Closing asks whether to quit; Cancel leaves the window and the backend.
    const auto close_asks_and_cancel = [&](const char* when) {
      s.request_close();
      GtkWidget* dialog = nullptr;
      EXPECT_TRUE(eventually([&] { return (dialog = shown_message_dialog(s)) != nullptr; }, 20s))
          << when;
      EXPECT_TRUE(visible()) << when;
      if (dialog != nullptr) {
        s.app().run_on_main(
            [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
        EXPECT_TRUE(eventually([&] { return shown_message_dialog(s) == nullptr; }, 20s)) << when;
      }
      EXPECT_TRUE(visible()) << when;
    };

    // No tray host runs on this desktop: the icon exists, nobody sees it.
    close_asks_and_cancel("without a watcher");
    ASSERT_TRUE(watcher.appear());
    ASSERT_TRUE(watcher.wait_for_items(1));
    close_asks_and_cancel("with a watcher but no host");

    // A host shows the icon: the close button hides the window.
    watcher.set_host(true);
    ASSERT_TRUE(eventually([&] { return tray->shown_by_host(); }));
    s.request_close();
    EXPECT_TRUE(eventually([&] { return !visible(); }));
    EXPECT_EQ(shown_message_dialog(s), nullptr);

    // The host goes away with its watcher: closing asks again.
    show_main_window(s.app());
    ASSERT_TRUE(eventually(visible));
    watcher.vanish();
    ASSERT_TRUE(eventually([&] { return !tray->shown_by_host(); }));
    close_asks_and_cancel("after the watcher went away");
    EXPECT_TRUE(s.backend_pid().has_value());
  });
  EXPECT_EQ(code, 0);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(AppE2e, AFloodOfFinishedTasksShowsFewNotificationsAndLeavesThePageFast) {
  zd_test::StatusNotifierWatcher watcher(true);
  ASSERT_TRUE(watcher.appear());
  Shell shell(Options{});
  NotifyMonitor monitor(shell.home() / "notify.log");
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_url_prefix(kBackendRoot));
    ASSERT_TRUE(s.wait_for_kind("ready"));
    ASSERT_TRUE(eventually([&] { return s.app().tray_by_id("zentrel-tray")->shown_by_host(); }));
    s.request_close();
    ASSERT_TRUE(eventually([&] {
      auto visible = s.window()->is_visible();
      return visible && !*visible;
    }));
    ASSERT_FALSE(
        post_until_shown(monitor, "67e55044-10b1-426f-9247-bb680e5fe0c8", "before-flood").empty());
    // Let the first notification's share of the limit come back.
    std::this_thread::sleep_for(3500ms);

    // A thousand finished tasks as fast as the backend takes them.
    const auto start = std::chrono::steady_clock::now();
    std::thread flood([] {
      const std::string command = std::string("curl -s -d '' '") + kBackendRoot +
                                  "test/finish-task?token=" + kToken +
                                  "&title=flood-[1-1000]' > /dev/null";
      EXPECT_EQ(std::system(command.c_str()), 0);
    });
    // Page commands keep being answered meanwhile.
    int answered = 0;
    while (answered < 20) {
      auto got = s.try_eval("window.zentrelDesktop.core.invoke('theme_set',{theme:'light'})", 10s);
      ASSERT_TRUE(got.has_value()) << "the page got no answer during the flood";
      ++answered;
    }
    flood.join();
    EXPECT_TRUE(eventually(
        [&] {
          return monitor.saw("1000 more task updates.") || monitor.saw("997 more task updates.");
        },
        30s));
    std::this_thread::sleep_for(2s);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    const std::string seen = read_file(shell.home() / "notify.log");
    const std::size_t singles = count_of(seen, "string \"flood-");
    const std::size_t summaries = count_of(seen, "more task update");
    EXPECT_LE(singles, 3U);
    EXPECT_GE(summaries, 1U);
    EXPECT_LE(singles + summaries, 3U + static_cast<std::size_t>(seconds) + 1U);
    // The daemon lets the notifications go after its timeout; no later
    // test's click may land on one of them.
    std::this_thread::sleep_for(11s);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(AppE2e, FeedAnswering404EndsAfterOneInfoLine) {
  Shell shell(Options{.config = config_yaml(kToken, "  stream_status: 404\n")});
  const int code = shell.run([&](Shell& s) {
    ASSERT_TRUE(s.wait_for_kind("ready"));
    EXPECT_TRUE(eventually([&] {
      return read_file(s.log_dir() / "desktop.log").find("notifications are off on this Zentrel") !=
             std::string::npos;
    }));
    // Two more seconds: a retrying task would have asked again by then.
    std::this_thread::sleep_for(2500ms);
  });
  EXPECT_EQ(code, 0);
  const std::string log = read_file(shell.log_dir() / "desktop.log");
  std::size_t count = 0;
  for (auto at = log.find("notifications are off"); at != std::string::npos;
       at = log.find("notifications are off", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1U);
  const std::string session = read_file(shell.log_dir() / "zentrel-session.log");
  std::size_t requests = 0;
  for (auto at = session.find("GET /api/notify/stream"); at != std::string::npos;
       at = session.find("GET /api/notify/stream", at + 1)) {
    ++requests;
  }
  EXPECT_EQ(requests, 1U);
}

}  // namespace
}  // namespace zentrel_desktop::e2e
