#pragma once

// Runs the whole application in the test process: the real context, pages,
// access table, plug-ins, set-up and embedded stand-in backend, with a private
// HOME. The only addition is one test command through which scripts evaluated
// in the window hand their results back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "core/pidfile.hpp"
#include "framework/app.hpp"
#include "shell/commands.hpp"
#include "shell/context_host.hpp"
#include "shell/startup.hpp"
#include "shell/ui_state.hpp"
#include "shell/window.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zd_test::read_file;
using zd_test::write_file;

inline constexpr const char* kReportCommand = "zd_e2e_report";

// Repeats the query until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& query, std::chrono::seconds limit = 40s) {
  return zd_test::eventually(query, limit);
}

inline std::string config_yaml(const std::string& token, const std::string& test_keys = "") {
  std::string yaml = "general:\n  web:\n    bind: 127.0.0.1:7823\n";
  if (!token.empty()) {
    yaml += "    token: " + token + "\n";
  }
  if (!test_keys.empty()) {
    yaml += "test:\n" + test_keys;
  }
  return yaml;
}

void kill_backends_of(const fs::path& dir);

// Whether something accepts connections on 127.0.0.1:7823.
inline bool port_7823_taken() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7823);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

struct Options {
  std::string config = config_yaml("e2e-token-5f3a9c");
  // Without the icon the tray is left out.
  bool with_tray_icon = true;
  // Sees every page call that passed the access check, on the main thread.
  std::function<void(const framework::Invoke&)> on_admitted_call{};
};

class Shell {
 public:
  explicit Shell(Options options) : options_(std::move(options)) {
    std::random_device rd;
    home_ = fs::temp_directory_path() /
            ("zd-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    ::setenv("ZD_OPENER_LOG", opener_log().c_str(), 1);
    write_config(options_.config);
  }
  ~Shell() {
    // No backend started from this home may outlive the test, whatever the
    // pid file says.
    kill_backends_of(home_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const fs::path& home() const { return home_; }
  fs::path app_dir() const { return home_ / "data" / "com.zentrel.desktop"; }
  fs::path log_dir() const { return app_dir() / "logs"; }
  fs::path pidfile() const { return app_dir() / "sidecar.pid"; }
  fs::path opener_log() const { return home_ / "opener.log"; }
  void write_config(const std::string& yaml) const {
    write_file(home_ / "config" / "zentrel" / "config.yaml", yaml);
  }

  std::optional<std::uint32_t> backend_pid() const {
    auto record = zentrel_desktop_core::parse_pidfile(read_file(pidfile()));
    if (!record) {
      return std::nullopt;
    }
    return record->pid;
  }

  std::vector<std::string> opener_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(opener_log()));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  SharedUiState ui() const { return ui_; }
  const framework::AppHandle& app() const { return *app_; }

  std::optional<framework::Window> window() const { return app_->window(kMainWindowLabel); }

  std::string url() const {
    auto w = window();
    if (!w) {
      return "";
    }
    auto u = w->url();
    return u ? *u : "";
  }

  // Waits until the document shown is at `prefix`. The web view reports a
  // URL as soon as its load starts, while the old document still runs, so the
  // page itself is asked too.
  bool wait_for_url_prefix(const std::string& prefix, std::chrono::seconds limit = 40s) {
    const auto starts_with = [&](const std::string& text) { return text.rfind(prefix, 0) == 0; };
    return eventually(
        [&] {
          if (!starts_with(url())) {
            return false;
          }
          auto got = try_eval("location.href", 2s);
          return got && got->value("ok", false) && (*got)["v"].is_string() &&
                 starts_with((*got)["v"].get<std::string>());
        },
        limit);
  }

  bool wait_for_kind(const std::string& kind, std::chrono::seconds limit = 40s) const {
    return eventually([&] { return status(*ui_).kind == kind; }, limit);
  }

  bool eventually_tray(const std::string& text) const {
    return eventually([&] {
      auto item = ui_->tray_status_item.get();
      return item && item->text() == text;
    });
  }

  // Evaluates a JavaScript expression (a promise is awaited) in the window's
  // page and returns {"ok": true, "v": value} or {"ok": false, "e": text}.
  // Retries while the page is still loading.
  nlohmann::json eval(const std::string& expression, std::chrono::seconds limit = 30s) {
    if (auto got = try_eval(expression, limit)) {
      return *std::move(got);
    }
    ADD_FAILURE() << "no answer from the page for: " << expression;
    return nlohmann::json{{"ok", false}, {"e", "no answer"}};
  }

  // As eval, but gives nothing when the page has not answered in time.
  std::optional<nlohmann::json> try_eval(const std::string& expression,
                                         std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const int id = ++next_id_;
      const std::string script =
          "(function(){const r=(x)=>window.zentrelDesktop.core.invoke('" +
          std::string(kReportCommand) + "',x);Promise.resolve().then(()=>(" + expression +
          ")).then(v=>r({id:" + std::to_string(id) +
          ",ok:true,v:v===undefined?null:v}),e=>r({id:" + std::to_string(id) +
          ",ok:false,e:String(e&&e.message?e.message:e)}));})();";
      if (auto w = window()) {
        (void)w->eval(script);
      }
      const auto wait_end = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < wait_end) {
        auto got = reports_rx_->recv_timeout(200ms);
        if (got.index() == 0) {
          auto report = std::get<0>(std::move(got));
          if (report.value("id", 0) == id) {
            return report;
          }
        }
      }
    }
    return std::nullopt;
  }

  // Runs a script in the page without waiting for anything.
  void fire(const std::string& script) const {
    if (auto w = window()) {
      (void)w->eval(script);
    }
  }

  // Sends the window a close request, as the window manager's close button does.
  void request_close() const {
    auto w = window();
    app_->run_on_main([w] {
      if (w && w->native_handle() != nullptr) {
        gtk_window_close(static_cast<GtkWindow*>(w->native_handle()));
      }
    });
  }

  void screenshot(const std::string& name) const {
    const fs::path dir = fs::path(ZD_BINARY_DIR) / "e2e-artifacts";
    fs::create_directories(dir);
    const std::string command = "import -window root '" + (dir / (name + ".png")).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Waits until the application ends by itself: its event loop delivers the
  // exit event while the body still runs, so nothing of the harness asked for
  // it. False when it still runs at the limit.
  bool wait_for_exit(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(exit_mutex_);
    return exit_seen_.wait_for(lock, limit, [&] { return exited_by_itself_; });
  }

  // Runs the application on this thread and `body` on another; the run ends
  // when the body returns (the harness then asks for exit 0) or when the
  // application exits by itself.
  int run(const std::function<void(Shell&)>& body) {
    // The stand-in backend shares its port with any other listener, so a
    // backend of another test run on this machine would answer for ours.
    if (!eventually([] { return !port_7823_taken(); }, 120s)) {
      ADD_FAILURE() << "port 7823 is held by a process outside this test";
      return -1;
    }
    ui_ = std::make_shared<UiState>();
    {
      // A test may run the application more than once over one home.
      std::lock_guard lock(exit_mutex_);
      exit_event_ = false;
      exited_by_itself_ = false;
      harness_asked_exit_ = false;
    }
    route_core_log();
    auto [tx, rx] = base::make_channel<nlohmann::json>();
    reports_rx_.emplace(std::move(rx));
    framework::AppBuilder builder = make_builder(ui_);
    builder.invoke_handler(
        [tx = tx, observe = options_.on_admitted_call](
            const framework::AppHandle& app,
            const framework::Invoke& call) -> std::optional<framework::InvokeAnswer> {
          if (observe) {
            observe(call);
          }
          if (call.command == kReportCommand) {
            (void)tx.send(call.args);
            return framework::invoke_answer::Resolve{nullptr};
          }
          return invoke_handler(app, call);
        });
    framework::AppSettings settings =
        framework::settings_from_context(create_context_on_own_thread());
    auto check = settings.access_check;
    settings.access_check = [check](const std::string& command, const std::string& label,
                                    const std::string& url) -> base::Result<void> {
      if (command == kReportCommand) {
        return base::ok();
      }
      return check(command, label, url);
    };
    if (!options_.with_tray_icon) {
      settings.default_window_icon.reset();
    }
    auto app = builder.build(std::move(settings));
    if (!app) {
      ADD_FAILURE() << "application build failed: " << app.error().text;
      return -1;
    }
    app_.emplace(app->handle());
    std::thread worker;
    const int code =
        app->run([&](const framework::AppHandle& handle, const framework::RunEvent& event) {
          if (std::holds_alternative<framework::run_event::Ready>(event) && !worker.joinable()) {
            worker = std::thread([this, handle, &body] {
              body(*this);
              bool ask = false;
              {
                std::lock_guard lock(exit_mutex_);
                ask = !exit_event_;
                harness_asked_exit_ = ask;
              }
              if (ask) {
                handle.exit(0);
              }
            });
          }
          if (std::holds_alternative<framework::run_event::Exit>(event)) {
            {
              std::lock_guard lock(exit_mutex_);
              exit_event_ = true;
              exited_by_itself_ = !harness_asked_exit_;
            }
            exit_seen_.notify_all();
          }
          on_run_event(handle, event);
        });
    if (worker.joinable()) {
      worker.join();
    }
    return code;
  }

 private:
  Options options_;
  fs::path home_;
  SharedUiState ui_;
  std::optional<framework::AppHandle> app_;
  std::optional<base::Receiver<nlohmann::json>> reports_rx_;
  int next_id_ = 0;
  std::mutex exit_mutex_;
  std::condition_variable exit_seen_;
  bool exit_event_ = false;
  bool harness_asked_exit_ = false;
  bool exited_by_itself_ = false;
};

// Kills every process whose executable lies under `dir`.
inline void kill_backends_of(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_error);
    if (!link_error && exe.string().rfind(dir.string() + "/", 0) == 0) {
      ::kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
    }
  }
}

inline bool process_alive(std::uint32_t pid) {
  // A reaped or never-existing process: kill fails. A zombie counts as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    return false;
  }
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

}  // namespace zentrel_desktop::e2e
