// What a start that goes wrong shows the user or leaves in the log, made to
// happen with real files and processes: the details of a failed trust step, a
// backend that cannot be run, and the warnings about the pid file. The
// stand-in backend `zentrel` serves; stand-in programs are written into each
// test's own folder.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/overloaded.hpp"
#include "core/controller.hpp"
#include "core/log.hpp"
#include "core/pidfile.hpp"
#include "core/status_text.hpp"
#include "tests/support/helpers.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace zentrel_desktop_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zd_test::read_file;
using zd_test::write_file;

const fs::path kBackend = ZENTREL_EXE;
// How long a test waits for something that should happen well before.
constexpr auto kPatience = 60s;
const std::string kIsADirectory = "Is a directory (os error 21)";
const std::string kNotTrusted = "Failed(Zentrel's HTTPS certificate isn't trusted)";
const std::string kFailedToRun = "Failed(The bundled Zentrel backend failed to run)";

std::string describe(const Phase& phase) {
  return std::visit(
      base::overloaded{
          [](const phase::Starting& s) {
            static const char* const kSteps[] = {
                "CheckingBackend",    "LookingForService", "StartingBackend", "WaitingForReady",
                "ApproveCertificate", "RemovingService",   "Stopping"};
            return fmt::format("Starting({})", kSteps[static_cast<int>(s.step)]);
          },
          [](const phase::Ready&) { return std::string("Ready"); },
          [](const phase::Failed& f) {
            return fmt::format("Failed({})", status_view(phase::Failed{f.reason}).title);
          },
      },
      phase);
}

// The phases the controller published, where the test thread can wait for them.
class Published {
 public:
  void add(const Phase& phase) {
    {
      std::lock_guard lock(mutex_);
      phases_.push_back(phase);
    }
    changed_.notify_all();
  }
  bool wait_settled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return !phases_.empty() && !std::holds_alternative<phase::Starting>(phases_.back());
    });
  }
  std::vector<Phase> phases() {
    std::lock_guard lock(mutex_);
    return phases_;
  }
  std::vector<std::string> described() {
    std::vector<std::string> out;
    for (const auto& p : phases()) {
      out.push_back(describe(p));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Phase> phases_;
};

class PublishedSink : public StatusSink {
 public:
  explicit PublishedSink(std::shared_ptr<Published> out) : out_(std::move(out)) {}
  void publish(const Phase& phase, const std::optional<base::SemVer>& /*version*/) override {
    out_->add(phase);
  }
  bool confirm(const DialogText& /*text*/) override { return false; }

 private:
  std::shared_ptr<Published> out_;
};

// The controller's log records, as "<level> <message>", for the life of the object.
class ControllerLog {
 public:
  ControllerLog() {
    set_log_sink([this](LogLevel level, std::string_view target, std::string_view message) {
      if (target == "zentrel_desktop_core::controller") {
        std::lock_guard lock(mutex_);
        records_.push_back(fmt::format("{} {}", to_string(level), message));
      }
    });
  }
  ~ControllerLog() { set_log_sink({}); }
  ControllerLog(const ControllerLog&) = delete;
  ControllerLog& operator=(const ControllerLog&) = delete;
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// The pids of this process's children (zombies included).
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = read_file(entry.path() / "stat");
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

bool process_running(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Backends this process started (through the controller or itself) that still run.
std::vector<pid_t> running_backends() {
  std::vector<pid_t> out;
  for (pid_t pid : own_children()) {
    std::error_code ec;
    if (process_running(pid) &&
        fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == kBackend) {
      out.push_back(pid);
    }
  }
  return out;
}

void write_program(const fs::path& path, const std::string& script, fs::perms perms) {
  write_file(path, script);
  fs::permissions(path, perms);
}

// One controller with its own folders, environment and backend settings,
// started on its own thread. Whatever it or the test started is killed when
// it ends, and every environment change is undone after its thread is gone.
class Rig {
 public:
  explicit Rig(Platform platform) : platform_(platform), port_(zd_test::free_port()) {
    set_env("HOME", (root() / "home").string());
    set_env("XDG_CONFIG_HOME", (root() / "config").string());
    set_env("XDG_CACHE_HOME", (root() / "cache").string());
    paths = Paths{.backend_exe = kBackend,
                  .app_data_dir = root() / "data",
                  .log_dir = root() / "logs",
                  .config_dir = root() / "config" / "zentrel"};
    fs::create_directories(paths.config_dir);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ~Rig() {
    if (thread_.joinable()) {
      (void)shutdown();
    }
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

  // The web part of config.yaml, then any other lines (a `test:` block).
  void configure(const std::string& web_extra = "", const std::string& rest = "") const {
    write_file(
        paths.config_dir / "config.yaml",
        fmt::format("general:\n  web:\n    bind: \"127.0.0.1:{}\"\n{}{}", port_, web_extra, rest));
  }

  // Takes the environment snapshot, starts the run loop and sends Boot.
  void start() {
    auto [tx, rx] = base::make_channel<ControllerCommand>();
    tx_.emplace(std::move(tx));
    Sys sys = Sys::create();
    sys.command_timeout = command_timeout;
    Controller controller{
        .sink = std::make_unique<PublishedSink>(published_),
        .sys = std::move(sys),
        .paths = paths,
        .shutdown = std::make_shared<std::atomic<bool>>(false),
        .platform = platform_,
        .timings = ControllerTimings{
            .command_poll = 100ms, .poll_step = 50ms, .stop_grace = 3s, .ready_limit = 20s}};
    thread_ = std::thread(run_controller, std::move(controller), std::move(rx));
    tx_->send(Boot{});
  }

  // Sends Shutdown and waits for the reply and the end of the loop.
  bool shutdown() {
    auto [reply_tx, reply_rx] = base::make_oneshot<std::monostate>();
    tx_->send(Shutdown{std::move(reply_tx)});
    const bool replied = std::holds_alternative<std::monostate>(reply_rx.recv_timeout(kPatience));
    tx_.reset();
    thread_.join();
    return replied;
  }

  // Starts a program for the test itself, its output thrown away.
  pid_t spawn(std::vector<std::string> args) const {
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

  // Whether a backend answers 200 on the rig's port before the patience runs out.
  bool wait_answering() const {
    const Sys sys = Sys::create();
    const auto url = commands_url(
        WebTarget{.bind = SocketAddr::loopback_v4(port_), .tls = false, .token = std::nullopt});
    return zd_test::eventually(
        [&] { return sys.probe(url) == ProbeResult(probe_result::Status{200}); }, kPatience, 20ms);
  }

  bool wait_settled() { return published_->wait_settled(); }
  std::vector<std::string> described() { return published_->described(); }
  Phase last() { return published_->phases().back(); }

  // The pid recorded in sidecar.pid, or 0.
  pid_t recorded_pid() const {
    auto record = parse_pidfile(read_file(pidfile()));
    return record ? static_cast<pid_t>(record->pid) : 0;
  }

  const fs::path& root() const { return root_.path(); }
  fs::path pidfile() const { return pidfile_path(paths); }
  fs::path ca_file() const { return root() / "cache" / "zentrel" / "tls" / "ca-cert.pem"; }

  Paths paths;
  // run_command's limit for every command of this rig.
  Sys::Clock::duration command_timeout = std::chrono::seconds(60);

 private:
  zd_test::TempDir root_{"zd-controller-texts"};
  Platform platform_;
  std::uint16_t port_;
  std::vector<std::function<void()>> teardown_;
  std::shared_ptr<Published> published_ = std::make_shared<Published>();
  std::optional<base::Sender<ControllerCommand>> tx_;
  std::thread thread_;
};

std::vector<std::string> windows_start_then(std::vector<std::string> tail) {
  std::vector<std::string> phases = {"Starting(CheckingBackend)", "Starting(StartingBackend)",
                                     "Starting(WaitingForReady)"};
  phases.insert(phases.end(), tail.begin(), tail.end());
  return phases;
}

std::string detail_of(const Phase& phase) {
  const auto* failed = std::get_if<phase::Failed>(&phase);
  if (failed == nullptr) {
    return "(not failed)";
  }
  const auto* untrusted = std::get_if<fail::CertificateNotTrusted>(&failed->reason);
  return untrusted != nullptr ? untrusted->detail : "(another reason)";
}

// Every trust failure keeps the backend running and held, with its pid file.
void expect_backend_held(const Rig& rig) {
  const pid_t pid = rig.recorded_pid();
  ASSERT_GT(pid, 0) << "no pid file";
  EXPECT_TRUE(process_running(pid));
  EXPECT_THAT(running_backends(), ElementsAre(pid));
}

TEST(ControllerTexts, TrustStepFailuresSayWhatWentWrong) {
  enum class Store { Absent, Hangs };
  struct Case {
    const char* name;
    // What stands at the CA file's place (the backend's own CA when absent).
    std::optional<std::string> ca_text;
    bool ca_is_folder;
    Store certutil;
    bool approve_step;
    // The detail, with {ca} for the CA file's path; a prefix when `prefix_only`.
    std::string detail;
    bool prefix_only;
    // The controller's log records; a CA file it cannot read is named there.
    std::vector<std::string> records{};
  };
  const Case cases[] = {
      {"CA file is a folder",
       std::nullopt,
       true,
       Store::Absent,
       false,
       "{ca}: not a regular file",
       false,
       {"warn failed to read the CA certificate: not a regular file"}},
      {"CA file is not UTF-8",
       "-----BEGIN CERTIFICATE-----\n\xff\xfe\n",
       false,
       Store::Absent,
       false,
       "{ca}: stream did not contain valid UTF-8",
       false,
       {"warn failed to read the CA certificate: stream did not contain valid UTF-8"}},
      {"CA file without a certificate", "ca goes here\n", false, Store::Absent, false,
       "no CERTIFICATE block in the CA PEM", false},
      {"CA file without its end line", "-----BEGIN CERTIFICATE-----\nAAAA\n", false, Store::Absent,
       false, "CA PEM has no END CERTIFICATE line", false},
      {"CA body that is not base64",
       "-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----\n", false, Store::Absent,
       false, "CA PEM body is not valid base64: ", true},
      {"add command cannot start", std::nullopt, false, Store::Absent, true,
       "$ certutil.exe -user -addstore Root {ca}\nNo such file or directory (os error 2)", false},
      {"add command outlives the limit", std::nullopt, false, Store::Hangs, true,
       "$ certutil.exe -user -addstore Root {ca}\nsidecar command timed out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerLog log;
    Rig rig(Platform::Windows);
    // Only the rig's own folder is searched for certutil.exe.
    const fs::path bin = rig.root() / "bin";
    fs::create_directories(bin);
    rig.set_env("PATH", bin.string());
    if (c.certutil == Store::Hangs) {
      write_program(bin / "certutil.exe", "#!/bin/sh\nexec /bin/sleep 30\n", fs::perms::owner_all);
      rig.command_timeout = 1s;
    }
    const bool own_ca = !c.ca_text && !c.ca_is_folder;
    if (c.ca_is_folder) {
      fs::create_directories(rig.ca_file());
    } else if (c.ca_text) {
      write_file(rig.ca_file(), *c.ca_text);
    }
    rig.configure("    tls: true\n", own_ca ? "" : "test:\n  write_ca: false\n");
    rig.start();
    ASSERT_TRUE(rig.wait_settled());

    std::vector<std::string> tail;
    if (c.approve_step) {
      tail.emplace_back("Starting(ApproveCertificate)");
    }
    tail.push_back(kNotTrusted);
    EXPECT_EQ(rig.described(), windows_start_then(tail));
    std::string detail = c.detail;
    if (auto at = detail.find("{ca}"); at != std::string::npos) {
      detail.replace(at, 4, rig.ca_file().string());
    }
    if (c.prefix_only) {
      EXPECT_THAT(detail_of(rig.last()), StartsWith(detail));
      EXPECT_GT(detail_of(rig.last()).size(), detail.size()) << "the decoder says nothing";
    } else {
      EXPECT_EQ(detail_of(rig.last()), detail);
    }
    // The detail reaches the status page after the fixed explanation.
    const StatusView view = status_view(rig.last());
    ASSERT_TRUE(view.detail);
    EXPECT_TRUE(view.detail->ends_with("\n\n" + detail_of(rig.last()))) << *view.detail;
    expect_backend_held(rig);
    EXPECT_THAT(log.records(), ElementsAreArray(c.records));
  }
}

// Makes this process's real user one without an account (so that the account
// database knows no home for it) while it stays privileged; undone on destruction.
class RealUserWithoutAccount {
 public:
  RealUserWithoutAccount() {
    for (uid_t uid = 47000; uid < 48000; ++uid) {
      if (::getpwuid(uid) == nullptr) {
        active_ = ::setresuid(uid, 0, 0) == 0;
        return;
      }
    }
  }
  ~RealUserWithoutAccount() {
    if (active_) {
      (void)::setresuid(0, 0, 0);
    }
  }
  RealUserWithoutAccount(const RealUserWithoutAccount&) = delete;
  RealUserWithoutAccount& operator=(const RealUserWithoutAccount&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

TEST(ControllerTexts, TrustStepWithoutAHomeFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can take a user id without an account";
  }
  Rig rig(Platform::Windows);
  rig.configure("    tls: true\n");
  // Kept until the rig's thread is gone.
  auto user = std::make_shared<RealUserWithoutAccount>();
  ASSERT_TRUE(user->active());
  rig.on_teardown([user = std::move(user)]() mutable { user.reset(); });
  rig.set_env("HOME", std::nullopt);
  rig.start();
  ASSERT_TRUE(rig.wait_settled());
  EXPECT_EQ(rig.described(), windows_start_then({kNotTrusted}));
  EXPECT_EQ(detail_of(rig.last()), "cannot determine the user's home directory");
  expect_backend_held(rig);
}

TEST(ControllerTexts, BackendThatCannotRunFailsToRun) {
  enum class Fault { NotExecutable, VersionHangs, NoSessionLog };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {"executable without permission to run",
       Fault::NotExecutable,
       {"Starting(CheckingBackend)", kFailedToRun}},
      {"--version outlives the limit",
       Fault::VersionHangs,
       {"Starting(CheckingBackend)", kFailedToRun}},
      {"the process cannot be created",
       Fault::NoSessionLog,
       {"Starting(CheckingBackend)", "Starting(LookingForService)", "Starting(StartingBackend)",
        kFailedToRun}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Platform::Other);
    rig.configure();
    const fs::path stand_in = rig.root() / "bin" / "zentrel";
    switch (c.fault) {
      case Fault::NotExecutable:
        write_program(stand_in, "#!/bin/sh\necho zentrel 0.30.0\n",
                      fs::perms::owner_read | fs::perms::owner_write);
        rig.paths.backend_exe = stand_in;
        break;
      case Fault::VersionHangs:
        write_program(stand_in, "#!/bin/sh\nexec /bin/sleep 30\n", fs::perms::owner_all);
        rig.paths.backend_exe = stand_in;
        rig.command_timeout = 1s;
        break;
      case Fault::NoSessionLog:
        // A file where the log folder belongs: the session log cannot be opened.
        write_file(rig.paths.log_dir, "in the way\n");
        break;
    }
    rig.start();
    ASSERT_TRUE(rig.wait_settled());
    EXPECT_EQ(rig.described(), c.phases);
    EXPECT_EQ(rig.last(), Phase(phase::Failed{fail::FailedToRun{}}));
    EXPECT_EQ(status_view(rig.last()).actions,
              (std::vector<UiAction>{UiAction::Retry, UiAction::OpenLogs, UiAction::Quit}));
    EXPECT_FALSE(fs::exists(rig.pidfile()));
    EXPECT_THAT(running_backends(), IsEmpty());
  }
}

// Watches a file for the moment some process has read it and closed it again.
class ReadWatch {
 public:
  explicit ReadWatch(const fs::path& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReadWatch() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // False when nobody read the file within the patience.
  bool wait() const {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    return fd_ >= 0 && ::poll(&ready, 1, static_cast<int>(kPatience / 1ms)) == 1;
  }

 private:
  int fd_;
};

TEST(ControllerTexts, PidFileTroubleIsLoggedAndTheStartGoesOn) {
  enum class Trouble { FolderInItsPlace, StaleFileReplacedByAFolder };
  struct Case {
    const char* name;
    Trouble trouble;
    std::vector<std::string> records;
  };
  const std::string write_failed = "warn failed to write pidfile: " + kIsADirectory;
  const std::string remove_failed = "warn failed to remove pidfile: " + kIsADirectory;
  const Case cases[] = {
      // An unreadable pid file is left alone; only the log says why.
      {"a folder where the pid file belongs",
       Trouble::FolderInItsPlace,
       {"warn failed to read pidfile: not a regular file", write_failed, remove_failed}},
      {"a stale pid file that cannot be removed",
       Trouble::StaleFileReplacedByAFolder,
       {"warn failed to remove stale pidfile: " + kIsADirectory, write_failed, remove_failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerLog log;
    Rig rig(Platform::Other);
    pid_t stale = 0;
    std::optional<ReadWatch> watch;
    std::thread replace;
    if (c.trouble == Trouble::FolderInItsPlace) {
      fs::create_directories(rig.pidfile());
    } else {
      // A backend of an earlier run that ignores the polite request: the
      // controller waits out its grace between reading the file and removing it.
      rig.configure("", "test:\n  ignore_sigterm: true\n");
      stale = rig.spawn({kBackend.string()});
      ASSERT_TRUE(rig.wait_answering());
      write_file(rig.pidfile(),
                 format_pidfile({.pid = static_cast<std::uint32_t>(stale), .exe = kBackend}));
      // Watched from before the start, so the controller's read cannot be missed.
      watch.emplace(rig.pidfile());
      replace = std::thread([&rig, &watch] {
        if (watch->wait()) {
          fs::remove(rig.pidfile());
          fs::create_directory(rig.pidfile());
        }
      });
    }
    rig.configure();
    rig.start();
    ASSERT_TRUE(rig.wait_settled());
    if (replace.joinable()) {
      replace.join();
    }
    EXPECT_EQ(rig.described().back(), "Ready");
    const auto backends = running_backends();
    EXPECT_EQ(backends.size(), 1U);
    if (stale != 0) {
      EXPECT_FALSE(process_running(stale));
    }
    ASSERT_TRUE(rig.shutdown());
    EXPECT_EQ(rig.described().back(), "Starting(Stopping)");
    EXPECT_THAT(running_backends(), IsEmpty());
    EXPECT_THAT(log.records(), ElementsAreArray(c.records));
  }
}

}  // namespace
}  // namespace zentrel_desktop_core
