// What the controller tests of both platforms share: the phases the
// controller publishes, kept where the test thread can wait for them, the
// core's log records, and a rig that runs one controller on its own thread
// with folders of its own.
#pragma once

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/overloaded.hpp"
#include "core/controller.hpp"
#include "core/log.hpp"
#include "core/status_text.hpp"
#include "tests/support/helpers.hpp"

#if !defined(_WIN32)
extern char** environ;  // NOLINT(readability-redundant-declaration)
#endif

namespace zentrel_desktop_core::test_support {

// How long a test waits for something that should happen well before.
constexpr std::chrono::seconds kPatience{60};

// "Starting(<step>)", "Ready(<base URL>)" or "Failed(<title>)".
inline std::string describe(const Phase& phase) {
  return std::visit(
      base::overloaded{
          [](const phase::Starting& s) {
            static const char* const kSteps[] = {
                "CheckingBackend",    "LookingForService", "StartingBackend", "WaitingForReady",
                "ApproveCertificate", "RemovingService",   "Stopping"};
            return fmt::format("Starting({})", kSteps[static_cast<int>(s.step)]);
          },
          [](const phase::Ready& r) { return fmt::format("Ready({})", base_url(r.target)); },
          [](const phase::Failed& f) {
            return fmt::format("Failed({})", status_view(phase::Failed{f.reason}).title);
          },
      },
      phase);
}

inline bool is_step(const Phase& phase, StartStep step) {
  const auto* starting = std::get_if<phase::Starting>(&phase);
  return starting != nullptr && starting->step == step;
}
inline bool is_ready(const Phase& phase) { return std::holds_alternative<phase::Ready>(phase); }
inline bool is_failed(const Phase& phase) { return std::holds_alternative<phase::Failed>(phase); }
inline bool is_settled(const Phase& phase) { return is_ready(phase) || is_failed(phase); }

inline const FailReason& reason_of(const Phase& phase) {
  return std::get<phase::Failed>(phase).reason;
}

// What the controller published, kept where the test thread can wait for it,
// and the questions it asked, each answered with the answer set last.
class Recorder {
 public:
  void publish(const Phase& phase, const std::optional<base::SemVer>& version) {
    {
      std::lock_guard lock(mutex_);
      phases_.push_back(phase);
      versions_.push_back(version);
    }
    changed_.notify_all();
  }
  bool confirm(const DialogText& text) {
    std::lock_guard lock(mutex_);
    questions_.push_back(text);
    return answer_;
  }

  void set_answer(bool answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  // Waits until `count` phases have been published; false when they never came.
  bool wait_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return phases_.size() >= count; });
  }
  // Waits until the last published phase satisfies `done`.
  bool wait_last(const std::function<bool(const Phase&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience,
                             [&] { return !phases_.empty() && done(phases_.back()); });
  }
  std::vector<Phase> phases() {
    std::lock_guard lock(mutex_);
    return phases_;
  }
  // The last published phase; there must be one.
  Phase last() {
    std::lock_guard lock(mutex_);
    return phases_.back();
  }
  std::vector<std::string> described() {
    std::vector<std::string> out;
    for (const auto& p : phases()) {
      out.push_back(describe(p));
    }
    return out;
  }
  std::vector<std::optional<base::SemVer>> versions() {
    std::lock_guard lock(mutex_);
    return versions_;
  }
  std::vector<DialogText> questions() {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    phases_.clear();
    versions_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Phase> phases_;
  std::vector<std::optional<base::SemVer>> versions_;
  std::vector<DialogText> questions_;
  bool answer_ = true;
};

class RecordingSink : public StatusSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  void publish(const Phase& phase, const std::optional<base::SemVer>& version) override {
    recorder_->publish(phase, version);
  }
  bool confirm(const DialogText& text) override { return recorder_->confirm(text); }

 private:
  std::shared_ptr<Recorder> recorder_;
};

// Captures the core's log records for the life of the object, as
// "<level> <target> <message>"; with `only_target`, only that target's
// records, as "<level> <message>".
class LogCapture {
 public:
  explicit LogCapture(std::optional<std::string> only_target = std::nullopt)
      : only_target_(std::move(only_target)) {
    set_log_sink([this](LogLevel level, std::string_view target, std::string_view message) {
      if (!only_target_) {
        std::lock_guard lock(mutex_);
        records_.push_back(fmt::format("{} {} {}", to_string(level), target, message));
      } else if (target == *only_target_) {
        std::lock_guard lock(mutex_);
        records_.push_back(fmt::format("{} {}", to_string(level), message));
      }
    });
  }
  ~LogCapture() { set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::optional<std::string> only_target_;
  std::mutex mutex_;
  std::vector<std::string> records_;
};

#if defined(_WIN32)
using Pid = std::uint32_t;
#else
using Pid = pid_t;
#endif

// One controller run on its own thread, in a temporary folder of its own.
// A test's rig derives from it: it sets the paths and the environment
// before start() takes the snapshot, and in its destructor calls end_loop()
// before it ends whatever is still running.
class ControllerRig {
 public:
  ControllerRig(const ControllerRig&) = delete;
  ControllerRig& operator=(const ControllerRig&) = delete;

  // The web part of config.yaml, then any other lines (a `test:` block).
  void configure(const std::string& web_extra = "", const std::string& rest = "") const {
    zd_test::write_file(
        paths_.config_dir / "config.yaml",
        fmt::format("general:\n  web:\n    bind: \"127.0.0.1:{}\"\n{}{}", port_, web_extra, rest));
  }

  // Takes the environment snapshot and starts the run loop.
  void start() {
    auto [tx, rx] = base::make_channel<ControllerCommand>();
    tx_.emplace(std::move(tx));
    Sys sys = Sys::create();
    sys.command_timeout = command_timeout_;
    Controller controller{.sink = std::make_unique<RecordingSink>(recorder_),
                          .sys = std::move(sys),
                          .paths = paths_,
                          .shutdown = shutdown_,
                          .platform = platform_,
                          .timings = timings_};
    thread_ = std::thread(run_controller, std::move(controller), std::move(rx));
  }

  void send(ControllerCommand command) { tx_->send(std::move(command)); }
  void boot() { send(Boot{}); }

  // Sends Shutdown and waits for the reply and the end of the loop.
  bool shutdown() {
    auto [reply_tx, reply_rx] = base::make_oneshot<std::monostate>();
    send(Shutdown{std::move(reply_tx)});
    const bool replied = std::holds_alternative<std::monostate>(reply_rx.recv_timeout(kPatience));
    tx_.reset();
    thread_.join();
    return replied;
  }

  // Drops the only sender and waits for the loop to end.
  void drop_sender() {
    tx_.reset();
    thread_.join();
  }

  // The pid recorded in sidecar.pid, or 0.
  Pid recorded_pid() const {
    auto record = parse_pidfile(zd_test::read_file(pidfile()));
    return record ? static_cast<Pid>(record->pid) : 0;
  }

  std::filesystem::path pidfile() const { return pidfile_path(paths_); }
  std::filesystem::path session_log() const { return session_log_path(paths_); }
  const std::filesystem::path& root() const { return root_.path(); }
  std::uint16_t port() const { return port_; }
  std::string http_base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string https_base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  WebTarget target(bool tls = false, std::optional<std::string> token = std::nullopt) const {
    return WebTarget{.bind = SocketAddr::loopback_v4(port_), .tls = tls, .token = std::move(token)};
  }

  // Whether a backend answers 200 on the rig's port before the patience runs out.
  bool wait_answering() const {
    const Sys sys = Sys::create();
    const auto url = commands_url(target());
    return zd_test::eventually(
        [&] { return sys.probe(url) == ProbeResult(probe_result::Status{200}); }, kPatience,
        std::chrono::milliseconds(20));
  }

  Paths& paths() { return paths_; }
  const Paths& paths() const { return paths_; }
  ControllerTimings& timings() { return timings_; }
  // run_command's limit for every command of this rig.
  Sys::Clock::duration& command_timeout() { return command_timeout_; }
  Recorder& recorder() { return *recorder_; }
  std::atomic<bool>& shutdown_flag() { return *shutdown_; }

 protected:
  ControllerRig(Platform platform, std::string_view folder_prefix)
      : root_(folder_prefix), platform_(platform), port_(zd_test::free_port()) {}
  ~ControllerRig() { end_loop(); }

  // Ends the loop if it still runs: Shutdown while a sender is left, then
  // waits for the thread.
  void end_loop() {
    if (thread_.joinable()) {
      if (tx_) {
        auto [reply_tx, reply_rx] = base::make_oneshot<std::monostate>();
        tx_->send(Shutdown{std::move(reply_tx)});
        (void)reply_rx.recv_timeout(kPatience);
      }
      tx_.reset();
      thread_.join();
    }
  }

 private:
  zd_test::TempDir root_;
  Platform platform_;
  std::uint16_t port_;
  Paths paths_;
  ControllerTimings timings_{
      .command_poll = std::chrono::milliseconds(100),
      .poll_step = std::chrono::milliseconds(50),
      .stop_grace = std::chrono::seconds(3),
      .ready_limit = std::chrono::seconds(20),
  };
  Sys::Clock::duration command_timeout_ = std::chrono::seconds(60);
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  ShutdownFlag shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::Sender<ControllerCommand>> tx_;
  std::thread thread_;
};

#if !defined(_WIN32)
// Whether the process is alive and not merely a zombie waiting for us.
inline bool process_running(pid_t pid) {
  const std::string stat = zd_test::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Starts a program for the test itself, its output thrown away.
inline pid_t spawn_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A stand-in program: `script` (with its #! line) as the file, with `perms`.
inline void write_program(const std::filesystem::path& path, const std::string& script,
                          std::filesystem::perms perms = std::filesystem::perms::owner_all) {
  zd_test::write_file(path, script);
  std::filesystem::permissions(path, perms);
}

// The pids of this process's children (zombies included).
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = zd_test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    std::string ppid;
    fields >> state >> ppid;
    if (ppid == self) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// A controller rig on Linux: the user's folders (home, configuration, cache)
// are set in the environment before the controller takes its snapshot, so
// the backend and the controller find the same config.yaml and CA file.
// Whatever it or the test started is killed when it ends, and every
// environment change made through it is undone after its thread is gone.
class PosixControllerRig : public ControllerRig {
 public:
  explicit PosixControllerRig(const std::filesystem::path& backend,
                              Platform platform = Platform::Other,
                              std::string_view folder_prefix = "zd-controller")
      : ControllerRig(platform, folder_prefix) {
    set_env("HOME", (root() / "home").string());
    set_env("XDG_CONFIG_HOME", (root() / "config").string());
    set_env("XDG_CACHE_HOME", (root() / "cache").string());
    paths() = Paths{.backend_exe = backend,
                    .app_data_dir = root() / "data",
                    .log_dir = root() / "logs",
                    .config_dir = root() / "config" / "zentrel"};
    std::filesystem::create_directories(paths().config_dir);
  }
  PosixControllerRig(const PosixControllerRig&) = delete;
  PosixControllerRig& operator=(const PosixControllerRig&) = delete;

  ~PosixControllerRig() {
    end_loop();
    // Whatever is still running (a test failed, or left a backend on purpose).
    for (pid_t pid : own_children()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (auto undo = teardown_.rbegin(); undo != teardown_.rend(); ++undo) {
      (*undo)();
    }
  }

  // Sets (or, without a value, unsets) an environment variable until the rig ends.
  void set_env(const char* name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name);
    std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    teardown_.emplace_back([name = std::string(name), previous] {
      previous ? ::setenv(name.c_str(), previous->c_str(), 1) : ::unsetenv(name.c_str());
    });
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // Runs `undo` when the rig ends, after its thread is gone.
  void on_teardown(std::function<void()> undo) { teardown_.push_back(std::move(undo)); }

  // Starts a program for the test itself, its output thrown away; it is
  // killed when the rig ends.
  pid_t spawn(std::vector<std::string> args) const { return spawn_quiet(std::move(args)); }

  std::filesystem::path ca_file() const {
    return root() / "cache" / "zentrel" / "tls" / "ca-cert.pem";
  }

 private:
  std::vector<std::function<void()>> teardown_;
};
#endif

}  // namespace zentrel_desktop_core::test_support
