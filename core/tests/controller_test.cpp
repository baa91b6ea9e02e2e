// The controller against real processes: the stand-in backend `zentrel`,
// made to misbehave through the `test:` keys of its config.yaml, and a
// stand-in certutil.exe. Every test runs in folders of its own and kills
// whatever it started, also when it fails.

#include "core/controller.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ca_trust.hpp"
#include "core/log.hpp"
#include "core/pidfile.hpp"
#include "core/status_text.hpp"
#include "core/unicode_text.hpp"
#include "tests/support/controller_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zd_test::eventually;
using zd_test::free_port;
using zd_test::read_file;
using zd_test::write_file;

const fs::path kBackend = ZENTREL_EXE;
const fs::path kFixtures = ZD_CONTROLLER_FIXTURES;

// A killed process takes a moment to be torn down by the kernel.
bool ends_soon(pid_t pid) {
  return eventually([pid] { return !process_running(pid); }, 2s, 10ms);
}

// One controller with its own folders, environment and backend settings.
class Rig : public PosixControllerRig {
 public:
  explicit Rig(Platform platform = Platform::Other) : PosixControllerRig(kBackend, platform) {}
};

std::vector<std::string> normal_start(const std::string& ready, Platform platform) {
  std::vector<std::string> steps = {"Starting(CheckingBackend)"};
  if (platform != Platform::Windows) {
    steps.emplace_back("Starting(LookingForService)");
  }
  steps.emplace_back("Starting(StartingBackend)");
  steps.emplace_back("Starting(WaitingForReady)");
  steps.push_back("Ready(" + ready + ")");
  return steps;
}

TEST(ControllerBoot, NormalStartPublishesEveryStepThenReady) {
  for (Platform platform : {Platform::Other, Platform::Windows}) {
    SCOPED_TRACE(platform == Platform::Windows ? "Windows" : "Other");
    Rig rig(platform);
    rig.configure();
    rig.start();
    rig.send(Boot{});
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    EXPECT_EQ(rig.recorder().described(), normal_start(rig.http_base(), platform));
    EXPECT_EQ(rig.recorder().phases().back(), Phase(phase::Ready{rig.target()}));
    // The version reaches the sink from the first phase after the check.
    EXPECT_EQ(rig.recorder().versions().back(), base::SemVer::parse("0.30.0"));
    EXPECT_EQ(rig.recorder().versions().front(), std::nullopt);

    pid_t pid = rig.recorded_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_running(pid));
    EXPECT_EQ(read_file(rig.pidfile()),
              format_pidfile({.pid = static_cast<std::uint32_t>(pid), .exe = kBackend}));
    EXPECT_THAT(read_file(rig.session_log()), HasSubstr("listening on http://127.0.0.1:"));

    // Shutdown with a held backend: Stopping, then nothing more; it ends
    // cleanly within the grace and leaves no pid file.
    rig.recorder().clear();
    ASSERT_TRUE(rig.shutdown());
    EXPECT_THAT(rig.recorder().described(), ElementsAre("Starting(Stopping)"));
    EXPECT_TRUE(ends_soon(pid));
    EXPECT_FALSE(fs::exists(rig.pidfile()));
    EXPECT_THAT(read_file(rig.session_log()), HasSubstr("received signal 15, stopping\n"));
    EXPECT_THAT(read_file(rig.session_log()), HasSubstr("stopped\n"));
  }
}

TEST(ControllerBoot, ShutdownWithoutABackendPublishesNothingAndReplies) {
  Rig rig;
  rig.configure();
  rig.start();
  ASSERT_TRUE(rig.shutdown());
  EXPECT_TRUE(rig.recorder().phases().empty());
}

TEST(ControllerBoot, RestartIsDroppedWhileStartingAndObeyedWhenReadyOrFailed) {
  Rig rig;
  rig.configure();
  rig.start();
  // The controller's phase is Starting(CheckingBackend) until the first Boot.
  rig.send(Restart{});
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().described(), normal_start(rig.http_base(), Platform::Other));
  pid_t first = rig.recorded_pid();

  rig.recorder().clear();
  rig.send(Restart{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  auto expected = normal_start(rig.http_base(), Platform::Other);
  expected.insert(expected.begin(), "Starting(Stopping)");
  EXPECT_EQ(rig.recorder().described(), expected);
  EXPECT_TRUE(ends_soon(first));

  // A failed start holds no backend: Restart starts over without Stopping.
  rig.configure("", "test:\n  exit_code: 9\n");
  rig.recorder().clear();
  rig.send(Restart{});
  ASSERT_TRUE(rig.recorder().wait_last(is_failed));
  EXPECT_EQ(rig.recorder().described().front(), "Starting(Stopping)");
  rig.configure();
  rig.recorder().clear();
  rig.send(Restart{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().described(), normal_start(rig.http_base(), Platform::Other));
}

TEST(ControllerBoot, TwoBootsBackToBackStartTheBackendTwice) {
  Rig rig;
  rig.configure();
  rig.start();
  rig.send(Boot{});
  rig.send(Boot{});
  auto once = normal_start(rig.http_base(), Platform::Other);
  std::vector<std::string> expected = once;
  expected.emplace_back("Starting(Stopping)");
  expected.insert(expected.end(), once.begin(), once.end());
  ASSERT_TRUE(rig.recorder().wait_count(expected.size()));
  EXPECT_EQ(rig.recorder().described(), expected);
}

TEST(ControllerBoot, VersionCheckFailures) {
  Rig rig;
  rig.configure();
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));

  // A banner the shell does not accept fails the start and keeps the version
  // of the last good check.
  rig.configure("", "test:\n  version_banner: \"Zentrel 1.0.0\"\n");
  rig.recorder().clear();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_failed));
  EXPECT_THAT(rig.recorder().described(),
              ElementsAre("Starting(Stopping)", "Starting(CheckingBackend)",
                          "Failed(The bundled Zentrel backend failed to run)"));
  EXPECT_EQ(reason_of(rig.recorder().phases().back()), FailReason(fail::FailedToRun{}));
  EXPECT_EQ(rig.recorder().versions().back(), base::SemVer::parse("0.30.0"));

  rig.configure("", "test:\n  version_exit_code: 1\n");
  rig.recorder().clear();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_failed));
  EXPECT_EQ(reason_of(rig.recorder().phases().back()), FailReason(fail::FailedToRun{}));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
}

TEST(ControllerBoot, MissingBackendIsReportedWithItsPath) {
  Rig rig;
  rig.paths().backend_exe = rig.root() / "bin" / "zentrel";
  rig.configure();
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_THAT(rig.recorder().described(),
              ElementsAre("Starting(CheckingBackend)",
                          "Failed(The Zentrel backend is missing from this app)"));
  EXPECT_EQ(reason_of(rig.recorder().phases().back()),
            FailReason(fail::BackendMissing{.path = rig.root() / "bin" / "zentrel"}));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
  EXPECT_FALSE(fs::exists(rig.session_log()));
}

TEST(ControllerLaunch, ReadinessTimeoutStopsTheBackend) {
  Rig rig;
  rig.timings().ready_limit = 1s;
  rig.configure("", "test:\n  commands_status: 503\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  auto phases = rig.recorder().described();
  EXPECT_EQ(phases.back(), "Failed(Zentrel didn't start within 1 s)");
  EXPECT_EQ(reason_of(rig.recorder().phases().back()), FailReason(fail::StartTimeout{1}));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
  EXPECT_THAT(read_file(rig.session_log()), HasSubstr("stopped\n"));
}

// The one run of the product's own 30 s readiness limit.
TEST(ControllerLaunch, ReadinessTimeoutAfterTheFullThirtySeconds) {
  Rig rig;
  rig.timings() = ControllerTimings{};
  rig.configure("", "test:\n  commands_status: 503\n");
  rig.start();
  auto started = std::chrono::steady_clock::now();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(rig.recorder().described(),
              ElementsAre("Starting(CheckingBackend)", "Starting(LookingForService)",
                          "Starting(StartingBackend)", "Starting(WaitingForReady)",
                          "Failed(Zentrel didn't start within 30 s)"));
  EXPECT_EQ(reason_of(rig.recorder().phases().back()), FailReason(fail::StartTimeout{30}));
  EXPECT_GE(waited, 30s);
  EXPECT_FALSE(fs::exists(rig.pidfile()));
}

TEST(ControllerLaunch, RejectedTokenStopsTheBackend) {
  Rig rig;
  rig.configure("    token: abc\n", "test:\n  commands_status: 401\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().described().back(), "Failed(The backend rejected the access token)");
  EXPECT_EQ(reason_of(rig.recorder().phases().back()), FailReason(fail::TokenRejected{}));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
  EXPECT_THAT(read_file(rig.session_log()), HasSubstr("stopped\n"));
}

std::string expected_tail(int log_lines, int code) {
  std::vector<std::string> lines = {"zentrel 0.30.0 starting"};
  for (int i = 1; i <= log_lines; ++i) {
    lines.push_back(fmt::format("log line {}", i));
  }
  lines.push_back(fmt::format("exiting with code {}", code));
  auto keep = static_cast<std::ptrdiff_t>(std::min<std::size_t>(20, lines.size()));
  std::vector<std::string> last(lines.end() - keep, lines.end());
  return fmt::format("{}", fmt::join(last, "\n"));
}

TEST(ControllerLaunch, ExitDuringTheWaitReportsCodeAndLogTail) {
  Rig rig;
  rig.configure("", "test:\n  exit_code: 7\n  log_lines: 25\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().described().back(), "Failed(Zentrel stopped unexpectedly)");
  EXPECT_EQ(
      reason_of(rig.recorder().phases().back()),
      FailReason(fail::StoppedUnexpectedly{.log_tail = expected_tail(25, 7), .exit_code = 7}));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
}

TEST(ControllerRunLoop, ExitWhileReadyReportsCodeAndLogTail) {
  Rig rig;
  rig.configure("", "test:\n  exit_code: 3\n  exit_after_ms: 2500\n  log_lines: 4\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_failed));
  auto phases = rig.recorder().described();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_TRUE(phases[phases.size() - 2].starts_with("Ready("));
  // The log tail also holds the server's own lines; it ends with the exit.
  const auto last = rig.recorder().phases().back();
  const auto& reason = std::get<fail::StoppedUnexpectedly>(reason_of(last));
  EXPECT_EQ(reason.exit_code, 3);
  EXPECT_THAT(reason.log_tail, HasSubstr("log line 4\nlistening on"));
  EXPECT_TRUE(reason.log_tail.ends_with("exiting with code 3"));
  EXPECT_FALSE(fs::exists(rig.pidfile()));

  // No child is held any more: Shutdown publishes nothing.
  rig.recorder().clear();
  ASSERT_TRUE(rig.shutdown());
  EXPECT_TRUE(rig.recorder().phases().empty());
}

// The one run of the product's own 3 s stop grace.
TEST(ControllerRunLoop, BackendIgnoringTheStopRequestIsKilledAfterTheGrace) {
  Rig rig;
  rig.timings() = ControllerTimings{};
  rig.configure("", "test:\n  ignore_sigterm: true\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  ASSERT_TRUE(is_ready(rig.recorder().phases().back()));
  pid_t pid = rig.recorded_pid();
  rig.recorder().clear();
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.shutdown());
  auto stopped = std::chrono::steady_clock::now() - asked;
  EXPECT_THAT(rig.recorder().described(), ElementsAre("Starting(Stopping)"));
  EXPECT_TRUE(ends_soon(pid));
  EXPECT_GE(stopped, 3s);
  // It never got to end by itself.
  EXPECT_THAT(read_file(rig.session_log()), Not(HasSubstr("stopped\n")));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
}

// The stale step runs before the version check; a banner the shell refuses
// stops each start right after it, so the pid file shows what the step did.
TEST(ControllerBoot, StalePidFile) {
  enum class Kind {
    OurBackend,
    OurStubbornBackend,
    OtherProgram,
    BareWord,
    OutsideOurFolder,
    NoProcess,
    Unreadable,
    Fifo
  };
  struct Case {
    const char* name;
    Kind kind;
    bool file_kept;
  };
  const Case cases[] = {{"our backend", Kind::OurBackend, false},
                        {"our backend ignoring the request", Kind::OurStubbornBackend, false},
                        {"another program", Kind::OtherProgram, false},
                        {"a bare word of another program's command line", Kind::BareWord, false},
                        {"a program outside the backend folder", Kind::OutsideOurFolder, false},
                        {"no process", Kind::NoProcess, false},
                        {"unreadable", Kind::Unreadable, true},
                        {"a FIFO", Kind::Fifo, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    pid_t stale = 0;
    std::string content;
    switch (c.kind) {
      case Kind::OurBackend:
      case Kind::OurStubbornBackend:
        rig.configure("",
                      c.kind == Kind::OurStubbornBackend ? "test:\n  ignore_sigterm: true\n" : "");
        stale = rig.spawn({kBackend.string()});
        ASSERT_TRUE(rig.wait_answering());
        content = format_pidfile({.pid = static_cast<std::uint32_t>(stale), .exe = kBackend});
        break;
      case Kind::OtherProgram:
        stale = rig.spawn({"/bin/sleep", "60"});
        content = format_pidfile({.pid = static_cast<std::uint32_t>(stale), .exe = kBackend});
        break;
      case Kind::BareWord:
        stale = rig.spawn({"/bin/sleep", "60"});
        content = fmt::format("pid={}\nexe=sleep\n", stale);
        break;
      case Kind::OutsideOurFolder:
        // The record names exactly what the process runs, but it is not
        // one of our backends.
        stale = rig.spawn({"/bin/sleep", "60"});
        ASSERT_TRUE(eventually([&] {
          return fs::canonical(fmt::format("/proc/{}/exe", stale)) !=
                 fs::canonical("/proc/self/exe");
        }));
        content = format_pidfile({.pid = static_cast<std::uint32_t>(stale),
                                  .exe = fs::canonical(fmt::format("/proc/{}/exe", stale))});
        break;
      case Kind::NoProcess:
        content = format_pidfile({.pid = 4000000000U, .exe = kBackend});
        break;
      case Kind::Unreadable:
        content = "pid=1\nexe=\xff\xfe\n";
        break;
      case Kind::Fifo:
        break;
    }
    if (c.kind == Kind::Fifo) {
      fs::create_directories(rig.pidfile().parent_path());
      ASSERT_EQ(::mkfifo(rig.pidfile().c_str(), 0600), 0);
    } else {
      write_file(rig.pidfile(), content);
    }
    LogCapture log;
    rig.configure("", "test:\n  version_exit_code: 1\n");
    rig.start();
    rig.send(Boot{});
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    EXPECT_THAT(rig.recorder().described(),
                ElementsAre("Starting(CheckingBackend)",
                            "Failed(The bundled Zentrel backend failed to run)"));
    EXPECT_EQ(fs::exists(rig.pidfile()), c.file_kept);
    if (c.kind == Kind::Fifo) {
      EXPECT_TRUE(fs::is_fifo(rig.pidfile()));
    } else if (c.file_kept) {
      EXPECT_EQ(read_file(rig.pidfile()), content);
    }
    if (c.file_kept) {
      EXPECT_THAT(
          log.records(),
          Contains(HasSubstr("warn zentrel_desktop_core::controller failed to read pidfile: ")));
    }
    if (c.kind == Kind::OtherProgram || c.kind == Kind::BareWord ||
        c.kind == Kind::OutsideOurFolder) {
      EXPECT_TRUE(process_running(stale));
    } else if (stale != 0) {
      EXPECT_TRUE(ends_soon(stale));
    }
  }
}

// An old version's folder is removed at start while its backend may still
// run: the system then marks the executable as deleted, and it is still ours.
TEST(ControllerBoot, StaleBackendOfARemovedVersionIsEnded) {
  Rig rig;
  const fs::path old_exe = rig.root() / "bin" / "0.29.0-aaaaaaaaaaaa" / "zentrel";
  fs::create_directories(old_exe.parent_path());
  fs::copy_file(kBackend, old_exe);
  rig.paths().backend_exe = rig.root() / "bin" / "0.30.0-bbbbbbbbbbbb" / "zentrel";
  rig.configure();
  const pid_t stale = rig.spawn({old_exe.string()});
  ASSERT_TRUE(rig.wait_answering());
  fs::remove_all(old_exe.parent_path());
  write_file(rig.pidfile(),
             format_pidfile({.pid = static_cast<std::uint32_t>(stale), .exe = old_exe}));
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_TRUE(ends_soon(stale));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
}

// Quit while `--version` hangs: the command is ended when shutdown begins,
// and the reply comes well before the shell would give up waiting.
TEST(ControllerBoot, ShutdownEndsARunningCommand) {
  Rig rig;
  const fs::path exe = rig.root() / "bin" / "v" / "zentrel";
  write_program(exe, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n");
  rig.paths().backend_exe = exe;
  rig.configure();
  rig.start();
  rig.send(Boot{});
  const fs::path pid_file = exe.string() + ".pid";
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  const auto pid = static_cast<pid_t>(std::stoi(read_file(pid_file)));
  const auto started = std::chrono::steady_clock::now();
  rig.shutdown_flag() = true;
  ASSERT_TRUE(rig.shutdown());
  // Generous: without the cancel the command runs its whole 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(ends_soon(pid));
  // A cancelled start publishes no failure.
  EXPECT_THAT(rig.recorder().described(), ElementsAre("Starting(CheckingBackend)"));
}

// A program that listens on the backend's port, before the start or while
// the backend is still starting: it must never receive the token.
class Squatter {
 public:
  explicit Squatter(std::uint16_t port, fs::path received) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
      ADD_FAILURE() << "the squatter cannot listen on " << port;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Records every request and answers as a backend would.
      const int out = ::open(received.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      for (;;) {
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) {
          continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n > 0) {
          (void)!::write(out, buffer, static_cast<std::size_t>(n));
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(connection, answer, sizeof answer - 1);
        ::close(connection);
      }
    }
    ::close(fd);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(ControllerLaunch, PortHeldByAnotherProgramEndsTheStartWithoutTheToken) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "listening before the start" : "listening while the backend starts");
    Rig rig;
    rig.configure("    token: secret-token\n", "test:\n  startup_delay_ms: 3000\n");
    const fs::path received = rig.root() / "received";
    write_file(received, "");
    std::optional<Squatter> squatter;
    if (before) {
      squatter.emplace(rig.port(), received);
    }
    rig.start();
    rig.send(Boot{});
    pid_t backend = 0;
    if (!before) {
      ASSERT_TRUE(rig.recorder().wait_last(
          [](const Phase& p) { return is_step(p, StartStep::WaitingForReady) || is_settled(p); }));
      backend = rig.recorded_pid();
      squatter.emplace(rig.port(), received);
    }
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    EXPECT_EQ(rig.recorder().phases().back(),
              Phase(phase::Failed{fail::PortInUse{.port = rig.port()}}));
    EXPECT_EQ(rig.recorder().described().back(),
              fmt::format("Failed(Another program is using port {})", rig.port()));
    if (before) {
      // Nothing was started.
      EXPECT_THAT(rig.recorder().described(), Not(Contains("Starting(WaitingForReady)")));
    } else {
      ASSERT_GT(backend, 0);
      EXPECT_TRUE(ends_soon(backend));
    }
    EXPECT_FALSE(fs::exists(rig.pidfile()));
    EXPECT_THAT(read_file(received), Not(HasSubstr("secret-token")));
    EXPECT_EQ(read_file(received), "");
  }
}

TEST(ControllerLaunch, TokenWrittenDuringTheFirstWaitIsUsedForTheSecond) {
  Rig rig;
  rig.configure("", "test:\n  add_token: fresh-token\n  startup_delay_ms: 300\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().described(), normal_start(rig.http_base(), Platform::Other));
  EXPECT_EQ(rig.recorder().phases().back(), Phase(phase::Ready{rig.target(false, "fresh-token")}));
}

TEST(ControllerLaunch, ShutdownFlagDuringTheWaitCancelsQuietly) {
  Rig rig;
  rig.configure("", "test:\n  startup_delay_ms: 60000\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(
      [](const Phase& p) { return is_step(p, StartStep::WaitingForReady); }));
  pid_t pid = rig.recorded_pid();
  ASSERT_GT(pid, 0);
  rig.shutdown_flag() = true;
  // The cancelled start stops its own backend; Shutdown then finds none.
  ASSERT_TRUE(rig.shutdown());
  EXPECT_EQ(rig.recorder().described().back(), "Starting(WaitingForReady)");
  EXPECT_TRUE(ends_soon(pid));
  EXPECT_FALSE(fs::exists(rig.pidfile()));
}

TEST(ControllerBoot, OldBackgroundService) {
  struct Case {
    const char* name;
    bool accept;
    const char* extra;
    std::vector<std::string> tail;  // the phases after LookingForService
    bool service_left;
  };
  const Case cases[] = {
      {"declined",
       false,
       "",
       {"Failed(The old Zentrel background service is still installed)"},
       true},
      {"accepted",
       true,
       "",
       {"Starting(RemovingService)", "Starting(StartingBackend)", "Starting(WaitingForReady)",
        "Ready"},
       false},
      {"removal fails",
       true,
       "test:\n  uninstall_exit_code: 4\n",
       {"Starting(RemovingService)", "Failed(A background-service command failed)"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.configure("", c.extra);
    write_file(rig.paths().config_dir / "service.state", "installed\n");
    rig.recorder().set_answer(c.accept);
    rig.start();
    rig.send(Boot{});
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    std::vector<std::string> expected = {"Starting(CheckingBackend)",
                                         "Starting(LookingForService)"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    if (expected.back() == "Ready") {
      expected.back() = "Ready(" + rig.http_base() + ")";
    }
    EXPECT_EQ(rig.recorder().described(), expected);
    EXPECT_THAT(rig.recorder().questions(), ElementsAre(old_service_dialog_text()));
    EXPECT_EQ(fs::exists(rig.paths().config_dir / "service.state"), c.service_left);
    if (!c.accept) {
      EXPECT_FALSE(fs::exists(rig.session_log())) << "no backend may start";
    }
    if (c.extra[0] != '\0') {
      EXPECT_EQ(reason_of(rig.recorder().phases().back()),
                FailReason(fail::ServiceCommandFailed{.command = "service uninstall",
                                                      .output = "removing the service failed\n"}));
    }
  }
}

TEST(ControllerRunLoop, DroppingEverySenderEndsTheLoopAndLeavesTheBackendRunning) {
  Rig rig;
  rig.configure();
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  pid_t pid = rig.recorded_pid();
  rig.recorder().clear();
  rig.drop_sender();
  EXPECT_TRUE(rig.recorder().phases().empty());
  EXPECT_TRUE(process_running(pid));
  EXPECT_TRUE(fs::exists(rig.pidfile()));
}

TEST(ControllerTrust, TlsWithTheCaFileMissingKeepsTheBackendHeld) {
  Rig rig(Platform::Windows);
  rig.configure("    tls: true\n", "test:\n  write_ca: false\n");
  rig.start();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().phases().back(), Phase(phase::Failed{fail::CertificateNotTrusted{
                                                .detail = rig.ca_file().string() + " not found"}}));
  pid_t pid = rig.recorded_pid();
  EXPECT_TRUE(process_running(pid));

  rig.recorder().clear();
  rig.send(Boot{});
  ASSERT_TRUE(rig.recorder().wait_count(1));
  EXPECT_EQ(rig.recorder().described().front(), "Starting(Stopping)");
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_TRUE(ends_soon(pid));
}

TEST(ControllerTrust, WindowsTrustStepRunsCertutil) {
  struct Case {
    const char* mode;
    bool approve_step;
    bool ready;
  };
  const Case cases[] = {
      {"trusted", false, true}, {"add-ok", true, true}, {"add-fails", true, false}};
  const std::string old_path = ::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Restored only once the rig has joined its thread: a launch reads the
    // environment, and setenv is not safe beside that.
    struct RestorePath {
      const std::string& path;
      ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
    } restore{old_path};
    Rig rig(Platform::Windows);
    fs::path calls = rig.root() / "certutil-calls.log";
    ::setenv("PATH", (kFixtures.string() + ":" + old_path).c_str(), 1);
    ::setenv("ZD_FAKE_CERTUTIL_MODE", c.mode, 1);
    ::setenv("ZD_FAKE_CERTUTIL_LOG", calls.c_str(), 1);
    rig.configure("    tls: true\n");
    rig.start();
    rig.send(Boot{});
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));

    auto ca = parse_ca_pem(rig.ca_file(), read_file(rig.ca_file()));
    ASSERT_TRUE(ca.ok());
    std::vector<std::string> expected = {"-user -store Root " + ca->thumbprint};
    std::vector<std::string> phases = {"Starting(CheckingBackend)", "Starting(StartingBackend)",
                                       "Starting(WaitingForReady)"};
    if (c.approve_step) {
      expected.push_back("-user -addstore Root " + rig.ca_file().string());
      phases.emplace_back("Starting(ApproveCertificate)");
    }
    std::string https = fmt::format("https://127.0.0.1:{}", rig.port());
    phases.push_back(c.ready ? "Ready(" + https + ")"
                             : "Failed(Zentrel's HTTPS certificate isn't trusted)");
    EXPECT_EQ(rig.recorder().described(), phases);
    std::vector<std::string> call_lines;
    std::istringstream lines(read_file(calls));
    for (std::string line; std::getline(lines, line);) {
      call_lines.push_back(line);
    }
    EXPECT_EQ(call_lines, expected);
    if (!c.ready) {
      EXPECT_EQ(
          reason_of(rig.recorder().phases().back()),
          FailReason(fail::CertificateNotTrusted{
              .detail = "$ certutil.exe -user -addstore Root " + rig.ca_file().string() +
                        "\nRoot \"Trusted Root Certification Authorities\"\nCertUtil: "
                        "-addstore command FAILED: 0x800704c7 (WIN32: 1223 ERROR_CANCELLED)"}));
      // The backend stays held, with its pid file.
      EXPECT_TRUE(process_running(rig.recorded_pid()));
    }
  }
}

// The small operations, called directly.
class ControllerPieces : public ::testing::Test {
 protected:
  ControllerPieces() {
    controller_.sink = std::make_unique<RecordingSink>(recorder_);
    controller_.sys = Sys::create();
    controller_.paths = rig_.paths();
  }
  Rig rig_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Controller controller_;
  LogCapture log_;
};

TEST_F(ControllerPieces, SessionLogTail) {
  EXPECT_EQ(session_log_tail(controller_), "");
  EXPECT_TRUE(log_.records().empty());

  std::string text;
  for (int i = 1; i <= 25; ++i) {
    text += fmt::format("line {}\n", i);
  }
  write_file(rig_.session_log(), text);
  EXPECT_EQ(session_log_tail(controller_), last_lines(text, 20));
  EXPECT_TRUE(session_log_tail(controller_).starts_with("line 6\n"));

  write_file(rig_.session_log(), "ok\n\xff\xfe broken\n");
  EXPECT_EQ(session_log_tail(controller_), "");
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_THAT(log_.records()[0],
              HasSubstr("warn zentrel_desktop_core::controller failed to read session log: "));
}

TEST_F(ControllerPieces, RemovePidfileLogsOnlyRealFailures) {
  remove_pidfile(controller_);
  EXPECT_TRUE(log_.records().empty());

  write_file(rig_.pidfile(), "pid=1\nexe=/x\n");
  remove_pidfile(controller_);
  EXPECT_FALSE(fs::exists(rig_.pidfile()));
  EXPECT_TRUE(log_.records().empty());

  // A directory in its place cannot be removed as a file.
  fs::create_directories(rig_.pidfile() / "inside");
  remove_pidfile(controller_);
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_THAT(log_.records()[0],
              HasSubstr("warn zentrel_desktop_core::controller failed to remove pidfile: "));
}

TEST_F(ControllerPieces, LoadWebTargetReadsConfigAndFallsBackToDefaults) {
  EXPECT_EQ(load_web_target(controller_), WebTarget{});
  rig_.configure("    token: \" t \"\n");
  EXPECT_EQ(load_web_target(controller_), rig_.target(false, "t"));
  EXPECT_TRUE(log_.records().empty());

  write_file(rig_.paths().config_dir / "config.yaml", "general: \xff\n");
  EXPECT_EQ(load_web_target(controller_), WebTarget{});
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_THAT(log_.records()[0],
              HasSubstr("warn zentrel_desktop_core::controller failed to read config.yaml: "));
}

TEST_F(ControllerPieces, ConfigThatIsNoRegularFileOrTooLargeCountsAsUnreadable) {
  const fs::path config = rig_.paths().config_dir / "config.yaml";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  // A FIFO without a writer: a plain read would wait forever.
  EXPECT_EQ(load_web_target(controller_), WebTarget{});
  fs::remove(config);
  // A valid document, one byte over the bound.
  std::string large = fmt::format("general:\n  web:\n    bind: \"127.0.0.1:{}\"\n", rig_.port());
  large += "# " + std::string(4 * 1024 * 1024 - large.size() - 2, 'x') + "\n";
  write_file(config, large);
  ASSERT_EQ(fs::file_size(config), 4u * 1024 * 1024 + 1);
  EXPECT_EQ(load_web_target(controller_), WebTarget{});
  large.erase(large.size() - 2, 1);
  write_file(config, large);
  EXPECT_EQ(load_web_target(controller_), rig_.target());
  EXPECT_THAT(
      log_.records(),
      ElementsAre("warn zentrel_desktop_core::controller failed to read config.yaml: not a "
                  "regular file",
                  "warn zentrel_desktop_core::controller failed to read config.yaml: larger "
                  "than 4194304 bytes"));
}

TEST_F(ControllerPieces, SetPhaseStoresThenPublishesWithTheVersion) {
  controller_.backend_version = base::SemVer::parse("1.2.3");
  set_phase(controller_, phase::Failed{fail::TokenRejected{}});
  EXPECT_EQ(controller_.phase, Phase(phase::Failed{fail::TokenRejected{}}));
  EXPECT_THAT(recorder_->phases(), ElementsAre(controller_.phase));
  EXPECT_THAT(recorder_->versions(), ElementsAre(base::SemVer::parse("1.2.3")));
}

// A process stand-in for the readiness wait's order of questions.
class ScriptedChild : public ChildProcess {
 public:
  explicit ScriptedChild(std::optional<WaitStatus> status) : status_(std::move(status)) {}
  std::uint32_t id() const override { return 1; }
  base::Result<WaitStatus> try_wait() override {
    if (!status_) {
      return base::make_error("query failed");
    }
    return *status_;
  }
  void request_stop() override {}
  void kill() override {}

 private:
  std::optional<WaitStatus> status_;
};

// A process stand-in that records what stop_child asks of it.
class StoppingChild : public ChildProcess {
 public:
  // Reports its exit at the `exits_at`-th look (never when absent); with
  // `query_fails` every look is an error.
  StoppingChild(std::optional<int> exits_at, bool query_fails)
      : exits_at_(exits_at), query_fails_(query_fails) {}
  std::uint32_t id() const override { return 1; }
  base::Result<WaitStatus> try_wait() override {
    calls.emplace_back("wait");
    ++looks_;
    if (query_fails_) {
      return base::make_error("query failed");
    }
    if (exits_at_ && looks_ >= *exits_at_) {
      return WaitStatus(ExitedWith{.exit_code = 0});
    }
    return WaitStatus(StillRunning{});
  }
  void request_stop() override { calls.emplace_back("stop"); }
  void kill() override { calls.emplace_back("kill"); }

  std::vector<std::string> calls;

 private:
  std::optional<int> exits_at_;
  bool query_fails_;
  int looks_ = 0;
};

TEST_F(ControllerPieces, ReadinessWaitAsksTheProcessFirstAndHonoursTheFlag) {
  Sys sys = Sys::create();
  // Something answers 200 on the port, but our process has ended.
  rig_.configure();
  rig_.spawn({kBackend.string()});
  ASSERT_TRUE(rig_.wait_answering());
  auto url = commands_url(rig_.target());
  std::atomic<bool> flag = false;
  ScriptedChild ended(WaitStatus(ExitedWith{.exit_code = std::nullopt}));
  EXPECT_EQ(wait_backend_ready(sys, url, 5s, ended, flag, 10ms),
            ReadyOutcome(ready::Exited{.exit_code = std::nullopt}));

  ScriptedChild running(WaitStatus(StillRunning{}));
  flag = true;
  EXPECT_EQ(wait_backend_ready(sys, url, 5s, running, flag, 10ms),
            ReadyOutcome(ready::Cancelled{}));

  // A failing status query counts as running; nothing listens on this port.
  flag = false;
  ScriptedChild unknown(std::nullopt);
  auto quiet = commands_url(
      WebTarget{.bind = SocketAddr::loopback_v4(free_port()), .tls = false, .token = std::nullopt});
  EXPECT_EQ(wait_backend_ready(sys, quiet, 200ms, unknown, flag, 10ms),
            ReadyOutcome(ready::TimedOut{}));
}

TEST_F(ControllerPieces, StopChildKillsOnlyWhatOutlivesTheGrace) {
  controller_.timings.stop_grace = 100ms;
  controller_.timings.poll_step = 10ms;
  struct Case {
    const char* name;
    std::optional<int> exits_at;
    bool query_fails;
    bool killed;
  };
  const Case cases[] = {
      {"exits at the first look", 1, false, false},
      {"exits at the third look", 3, false, false},
      {"ignores the request", std::nullopt, false, true},
      {"cannot be asked", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppingChild child(c.exits_at, c.query_fails);
    stop_child(controller_, child);
    ASSERT_GE(child.calls.size(), 2u);
    EXPECT_EQ(child.calls.front(), "stop");
    auto kill = std::find(child.calls.begin(), child.calls.end(), "kill");
    EXPECT_EQ(kill != child.calls.end(), c.killed);
    if (c.killed) {
      // One more look after the kill, and nothing after it.
      ASSERT_EQ(kill + 2, child.calls.end());
      EXPECT_EQ(*(kill + 1), "wait");
      // The child was looked at more than once before it was given up.
      EXPECT_GT(kill - child.calls.begin(), 2);
    } else {
      EXPECT_EQ(child.calls.size(), 1u + static_cast<std::size_t>(*c.exits_at));
    }
  }
}

}  // namespace
}  // namespace zentrel_desktop_core
