// The controller's sequences end to end on Windows (under Wine in CI): the
// Windows build of the stand-in backend, a backend stub that listens like a
// TLS backend (the Windows build of zentrel has no TLS), and a stand-in
// certutil.exe for the trust step.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/controller.hpp"
#include "core/paths.hpp"
#include "core/pidfile.hpp"
#include "core/status_text.hpp"
#include "core/sys_platform.hpp"
#include "tests/support/controller_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace zentrel_desktop_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zd_test::eventually;
using zd_test::read_file;
using zd_test::TempDir;
using zd_test::write_file;

const fs::path kBackend = ZENTREL_EXE;
const fs::path kChild = ZD_SYS_CHILD;
const fs::path kCertutil = ZD_FAKE_CERTUTIL;

// One controller on its own thread, with folders of its own; it says no to
// every question. The backend finds its config.yaml through APPDATA, which
// the rig sets for the program before the environment snapshot is taken.
class Rig : public ControllerRig {
 public:
  explicit Rig(const fs::path& backend = kBackend)
      : ControllerRig(Platform::Windows, "zd-controller") {
    const fs::path roaming = root() / "roaming";
    SetEnvironmentVariableW(L"APPDATA", roaming.c_str());
    paths() = Paths{.backend_exe = backend,
                    .app_data_dir = roaming / "com.zentrel.desktop",
                    .log_dir = root() / "local" / "logs",
                    .config_dir = roaming / "zentrel" / "zentrel" / "config"};
    fs::create_directories(paths().config_dir);
    recorder().set_answer(false);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    end_loop();
    // Whatever is still running when a test failed.
    if (auto record = parse_pidfile(read_file(pidfile()))) {
      end_process(record->pid);
    }
  }

  // Extra variables of the program's environment, and so of the snapshot.
  static void set_env(const wchar_t* name, const std::wstring& value) {
    SetEnvironmentVariableW(name, value.c_str());
  }

  static void end_process(std::uint32_t pid) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      TerminateProcess(h, 9);
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
    }
  }
};

bool has_ended(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) {
    return true;
  }
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

TEST(WindowsController, StartsTheBackendAndStopsItAtShutdown) {
  Rig rig;
  rig.configure();
  rig.start();
  rig.boot();
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  // No service check on Windows.
  EXPECT_THAT(rig.recorder().described(),
              ElementsAre("Starting(CheckingBackend)", "Starting(StartingBackend)",
                          "Starting(WaitingForReady)", "Ready(" + rig.http_base() + ")"));
  const std::uint32_t pid = rig.recorded_pid();
  ASSERT_NE(pid, 0U);
  EXPECT_FALSE(has_ended(pid));
  EXPECT_EQ(read_file(pidfile_path(rig.paths())),
            format_pidfile({.pid = pid, .exe = rig.paths().backend_exe}));
  EXPECT_THAT(read_file(session_log_path(rig.paths())),
              HasSubstr("listening on http://127.0.0.1:"));
  // The process the pid file names runs the recorded executable.
  auto exe = sys_platform::process_executable(pid);
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::equivalent(*exe, kBackend));

  // Windows has no polite stop: the backend is terminated at once.
  rig.recorder().clear();
  ASSERT_TRUE(rig.shutdown());
  EXPECT_THAT(rig.recorder().described(), ElementsAre("Starting(Stopping)"));
  EXPECT_TRUE(eventually([&] { return has_ended(pid); }));
  EXPECT_FALSE(fs::exists(pidfile_path(rig.paths())));
}

TEST(WindowsController, ABackendThatDiesIsReportedWithItsCodeAndLog) {
  {
    SCOPED_TRACE("before it answers");
    Rig rig;
    rig.configure("", "test:\n  log_lines: 3\n  exit_code: 7\n");
    rig.start();
    rig.boot();
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    const Phase last = rig.recorder().phases().back();
    const auto* failed = std::get_if<phase::Failed>(&last);
    ASSERT_NE(failed, nullptr);
    const auto* died = std::get_if<fail::StoppedUnexpectedly>(&failed->reason);
    ASSERT_NE(died, nullptr);
    EXPECT_EQ(died->exit_code, 7);
    EXPECT_THAT(died->log_tail, HasSubstr("log line 3"));
    EXPECT_FALSE(fs::exists(pidfile_path(rig.paths())));
  }
  {
    SCOPED_TRACE("while ready");
    Rig rig;
    rig.configure("", "test:\n  exit_code: 5\n  exit_after_ms: 1500\n");
    rig.start();
    rig.boot();
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    ASSERT_TRUE(rig.recorder().wait_last(
        [](const Phase& p) { return std::holds_alternative<phase::Failed>(p); }));
    EXPECT_THAT(rig.recorder().described(), ::testing::Contains("Ready(" + rig.http_base() + ")"));
    const FailReason reason = std::get<phase::Failed>(rig.recorder().phases().back()).reason;
    EXPECT_EQ(std::get<fail::StoppedUnexpectedly>(reason).exit_code, 5);
  }
}

TEST(WindowsController, AMissingBackendIsReportedWithItsPath) {
  Rig rig(fs::path("C:\\no\\such\\folder\\zentrel.exe"));
  rig.configure();
  rig.start();
  rig.boot();
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_EQ(rig.recorder().phases().back(),
            Phase(phase::Failed{
                fail::BackendMissing{.path = fs::path("C:\\no\\such\\folder\\zentrel.exe")}}));
}

TEST(WindowsController, APidFileOfAnotherProgramIsRemovedAndThatProgramLeftAlone) {
  Rig rig;
  rig.configure();
  auto other = sys_platform::start_piped(kChild, {"sleep"}, {});
  ASSERT_TRUE(other.ok()) << other.error().text;
  const std::uint32_t other_pid = other->process->id();
  write_file(pidfile_path(rig.paths()), format_pidfile({.pid = other_pid, .exe = kBackend}));
  rig.start();
  rig.boot();
  ASSERT_TRUE(rig.recorder().wait_last(is_settled));
  EXPECT_FALSE(has_ended(other_pid));
  EXPECT_FALSE(fs::exists(pidfile_path(rig.paths())) && rig.recorded_pid() == other_pid);
  other->process->kill();
  other->process->wait();
  EXPECT_TRUE(std::holds_alternative<phase::Ready>(rig.recorder().phases().back()));
  EXPECT_NE(rig.recorded_pid(), other_pid);
}

// The CA file where the controller looks for it: the local application data
// folder of this user (of the build's own Wine prefix in CI).
fs::path ca_file() { return *ca_cert_path(); }

TEST(WindowsController, TrustsTheCaThroughCertutilWhenTlsIsOn) {
  ASSERT_TRUE(ca_cert_path().has_value());
  if (fs::exists(ca_file())) {
    GTEST_SKIP() << "a CA file of a real backend is in place: " << ca_file();
  }
  struct RemoveCa {
    ~RemoveCa() {
      std::error_code ec;
      fs::remove(ca_file(), ec);
    }
  } remove_ca;
  write_file(ca_file(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  for (const std::string mode : {"trusted", "add-ok", "add-fails"}) {
    SCOPED_TRACE(mode);
    // The backend stub under the backend's name, and certutil.exe only on
    // the children's PATH.
    TempDir tools("zd-tools");
    fs::copy_file(kChild, tools.path() / "zentrel.exe");
    fs::copy_file(kCertutil, tools.path() / "certutil.exe");
    Rig rig(tools.path() / "zentrel.exe");
    rig.configure("    tls: true\n");
    const fs::path log = rig.root() / "certutil.log";
    Rig::set_env(L"PATH", tools.path().wstring());
    Rig::set_env(L"ZD_STUB_PORT", std::to_wstring(rig.port()));
    Rig::set_env(L"ZD_FAKE_CERTUTIL_LOG", log.wstring());
    Rig::set_env(L"ZD_FAKE_CERTUTIL_MODE", std::wstring(mode.begin(), mode.end()));
    rig.start();
    rig.boot();
    ASSERT_TRUE(rig.recorder().wait_last(is_settled));
    auto described = rig.recorder().described();
    // The check names the thumbprint: 40 upper-case hexadecimal digits.
    const std::string check = "-user -store Root ";
    const std::string calls = read_file(log);
    ASSERT_TRUE(calls.starts_with(check)) << calls;
    const std::string thumbprint = calls.substr(check.size(), calls.find('\n') - check.size());
    EXPECT_EQ(thumbprint.size(), 40U);
    EXPECT_EQ(thumbprint.find_first_not_of("0123456789ABCDEF"), std::string::npos) << thumbprint;
    const std::string add = "-user -addstore Root " + ca_file().string();
    if (mode == "trusted") {
      EXPECT_EQ(described.back(), "Ready(" + rig.https_base() + ")");
      EXPECT_THAT(described, ::testing::Not(::testing::Contains("Starting(ApproveCertificate)")));
      EXPECT_EQ(calls, check + thumbprint + "\n");
    } else {
      EXPECT_THAT(described, ::testing::Contains("Starting(ApproveCertificate)"));
      EXPECT_EQ(calls, check + thumbprint + "\n" + add + "\n");
      if (mode == "add-ok") {
        EXPECT_EQ(described.back(), "Ready(" + rig.https_base() + ")");
      } else {
        const FailReason reason = std::get<phase::Failed>(rig.recorder().phases().back()).reason;
        EXPECT_EQ(std::get<fail::CertificateNotTrusted>(reason).detail,
                  "$ certutil.exe " + add +
                      "\nRoot \"Trusted Root Certification Authorities\"\r\nCertUtil: -addstore "
                      "command FAILED: 0x800704c7 (WIN32: 1223 ERROR_CANCELLED)");
      }
    }
    ASSERT_TRUE(rig.shutdown());
  }
  for (const wchar_t* name : {L"ZD_STUB_PORT", L"ZD_FAKE_CERTUTIL_LOG", L"ZD_FAKE_CERTUTIL_MODE"}) {
    SetEnvironmentVariableW(name, nullptr);
  }
}

}  // namespace
}  // namespace zentrel_desktop_core
