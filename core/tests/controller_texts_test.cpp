// What a start that goes wrong shows the user or leaves in the log, made to
// happen with real files and processes: the details of a failed trust step, a
// backend that cannot be run, and the warnings about the pid file. The
// stand-in backend `zentrel` serves; stand-in programs are written into each
// test's own folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/controller.hpp"
#include "core/log.hpp"
#include "core/pidfile.hpp"
#include "core/status_text.hpp"
#include "tests/support/controller_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zd_test::read_file;
using zd_test::write_file;

const fs::path kBackend = ZENTREL_EXE;
const std::string kIsADirectory = "Is a directory (os error 21)";
const std::string kNotTrusted = "Failed(Zentrel's HTTPS certificate isn't trusted)";
const std::string kFailedToRun = "Failed(The bundled Zentrel backend failed to run)";
// The target of the controller's own log records.
const std::string kControllerLog = "zentrel_desktop_core::controller";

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

// One controller with its own folders, environment and backend settings; it
// says no to every question.
class Rig : public PosixControllerRig {
 public:
  explicit Rig(Platform platform) : PosixControllerRig(kBackend, platform, "zd-controller-texts") {
    recorder().set_answer(false);
  }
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
    LogCapture log(kControllerLog);
    Rig rig(Platform::Windows);
    // Only the rig's own folder is searched for certutil.exe.
    const fs::path bin = rig.root() / "bin";
    fs::create_directories(bin);
    rig.set_env("PATH", bin.string());
    if (c.certutil == Store::Hangs) {
      write_program(bin / "certutil.exe", "#!/bin/sh\nexec /bin/sleep 30\n", fs::perms::owner_all);
      rig.command_timeout() = 1s;
    }
    const bool own_ca = !c.ca_text && !c.ca_is_folder;
    if (c.ca_is_folder) {
      fs::create_directories(rig.ca_file());
    } else if (c.ca_text) {
      write_file(rig.ca_file(), *c.ca_text);
    }
    rig.configure("    tls: true\n", own_ca ? "" : "test:\n  write_ca: false\n");
    rig.start();
    rig.boot();
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));

    std::vector<std::string> tail;
    if (c.approve_step) {
      tail.emplace_back("Starting(ApproveCertificate)");
    }
    tail.push_back(kNotTrusted);
    EXPECT_EQ(rig.recorder().described(), windows_start_then(tail));
    std::string detail = c.detail;
    if (auto at = detail.find("{ca}"); at != std::string::npos) {
      detail.replace(at, 4, rig.ca_file().string());
    }
    if (c.prefix_only) {
      EXPECT_THAT(detail_of(rig.recorder().last()), StartsWith(detail));
      EXPECT_GT(detail_of(rig.recorder().last()).size(), detail.size())
          << "the decoder says nothing";
    } else {
      EXPECT_EQ(detail_of(rig.recorder().last()), detail);
    }
    // The detail reaches the status page after the fixed explanation.
    const StatusView view = status_view(rig.recorder().last());
    ASSERT_TRUE(view.detail);
    EXPECT_TRUE(view.detail->ends_with("\n\n" + detail_of(rig.recorder().last()))) << *view.detail;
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
  rig.boot();
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().described(), windows_start_then({kNotTrusted}));
  EXPECT_EQ(detail_of(rig.recorder().last()), "cannot determine the user's home directory");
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
        rig.paths().backend_exe = stand_in;
        break;
      case Fault::VersionHangs:
        write_program(stand_in, "#!/bin/sh\nexec /bin/sleep 30\n", fs::perms::owner_all);
        rig.paths().backend_exe = stand_in;
        rig.command_timeout() = 1s;
        break;
      case Fault::NoSessionLog:
        // A file where the log folder belongs: the session log cannot be opened.
        write_file(rig.paths().log_dir, "in the way\n");
        break;
    }
    rig.start();
    rig.boot();
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    EXPECT_EQ(rig.recorder().described(), c.phases);
    EXPECT_EQ(rig.recorder().last(), Phase(phase::Failed{fail::FailedToRun{}}));
    EXPECT_EQ(status_view(rig.recorder().last()).actions,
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
    LogCapture log(kControllerLog);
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
    rig.boot();
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    if (replace.joinable()) {
      replace.join();
    }
    EXPECT_EQ(rig.recorder().described().back(), "Ready(" + rig.http_base() + ")");
    const auto backends = running_backends();
    EXPECT_EQ(backends.size(), 1U);
    if (stale != 0) {
      EXPECT_FALSE(process_running(stale));
    }
    ASSERT_TRUE(rig.shutdown());
    EXPECT_EQ(rig.recorder().described().back(), "Starting(Stopping)");
    EXPECT_THAT(running_backends(), IsEmpty());
    EXPECT_THAT(log.records(), ElementsAreArray(c.records));
  }
}

}  // namespace
}  // namespace zentrel_desktop_core
