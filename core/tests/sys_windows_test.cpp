// The Win32 process and file toolbox, against real processes (the fixture
// sys_child_windows.exe). Runs under Wine in CI; where Wine differs from
// Windows the test says so and checks what both do.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/sys.hpp"
#include "core/sys_platform.hpp"
#include "core/sys_windows.hpp"
#include "tests/support/helpers.hpp"
#include "tests/support/sys_fixture.hpp"

namespace zentrel_desktop_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using zd_test::eventually;
using zd_test::read_file;
using zd_test::TempDir;
using zd_test::write_file;

const fs::path kChild = ZD_SYS_CHILD;

// The system folder stays on PATH so that a child could find the system's
// DLLs and tools if it looked; the tests that need another PATH say so.
Sys test_sys() {
  Sys sys;
  sys.env = {{.name = "PATH", .value = "C:\\windows\\system32"},
             {.name = "SystemRoot", .value = "C:\\windows"}};
  return sys;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end = text.find(separator); end != std::string::npos;
       end = text.find(separator, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) {
    parts.push_back(text.substr(start));
  }
  return parts;
}

// Wine adds variables of its own to every child's environment (WINE*, and
// SystemDrive and SystemRoot when missing); Windows does not.
std::vector<std::string> child_environment(const std::string& listing) {
  std::vector<std::string> kept;
  for (std::string& line : split(listing, '\n')) {
    if (line.starts_with("WINE") || line.starts_with("SystemDrive=") ||
        line.starts_with("SystemRoot=")) {
      continue;
    }
    kept.push_back(std::move(line));
  }
  return kept;
}

TEST(WindowsCommandLine, QuotesArgumentsSoTheChildReadsThemBack) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  };
  const std::vector<Case> cases = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"\\\\server\\share", L"\\\\server\\share"},
      {L"\"", L"\"\\\"\""},
      {L"ends with \\\\", L"\"ends with \\\\\\\\\""},
      {L"caf\u00e9 \u2014 \u65e5\u672c", L"\"caf\u00e9 \u2014 \u65e5\u672c\""},
  };
  std::vector<std::string> args{"args"};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(sys_windows::quote_argument(c.arg), c.quoted);
    args.push_back(sys_windows::to_wtf8(c.arg));
    expected.push_back(sys_windows::to_wtf8(c.arg));
  }
  auto output = test_sys().run_command(kChild, args);
  ASSERT_TRUE(output.ok()) << output.error().text;
  EXPECT_EQ(split(output->stdout_text, '\0'), expected);
}

TEST(WindowsCommandLine, QuotesTheProgramOnlyWhenItHasBlanks) {
  EXPECT_EQ(sys_windows::command_line(L"C:\\bin\\tool.exe", {"a"}), L"C:\\bin\\tool.exe a");
  EXPECT_EQ(sys_windows::command_line(L"C:\\Program Files\\t.exe", {}),
            L"\"C:\\Program Files\\t.exe\"");
}

TEST(WindowsEnvironment, BlockIsSortedWithoutRegardToCaseAndEndsWithTwoNuls) {
  using namespace std::string_literals;
  EXPECT_EQ(sys_windows::environment_block({}), L"\0\0"s);
  EXPECT_EQ(sys_windows::environment_block({{.name = "zeta", .value = "1"},
                                            {.name = "Alpha", .value = "2"},
                                            {.name = "beta", .value = ""},
                                            {.name = "=C:", .value = "C:\\"},
                                            {.name = "bad=name", .value = "x"},
                                            {.name = "", .value = "x"}}),
            L"=C:=C:\\\0Alpha=2\0beta=\0zeta=1\0\0"s);
}

TEST(WindowsEnvironment, NamesAreOneVariableWhateverTheirCase) {
  EXPECT_TRUE(sys_platform::same_env_name("Path", "PATH"));
  EXPECT_TRUE(sys_platform::same_env_name("zentrel_no_open", "ZENTREL_NO_OPEN"));
  EXPECT_FALSE(sys_platform::same_env_name("PATH", "PATHEXT"));
}

TEST(WindowsEnvironment, ChildGetsTheSnapshotAndNoOpenWithLaterPairsWinning) {
  Sys sys = test_sys();
  sys.env.push_back({.name = "zentrel_no_open", .value = "0"});
  sys.env.push_back({.name = "Zd_Case", .value = "first"});
  sys.env.push_back({.name = "ZD_CASE", .value = "second"});
  SetEnvironmentVariableW(L"ZD_SET_AFTER_SNAPSHOT", L"1");
  auto output = sys.run_command(kChild, {"env"});
  SetEnvironmentVariableW(L"ZD_SET_AFTER_SNAPSHOT", nullptr);
  ASSERT_TRUE(output.ok()) << output.error().text;
  // The first spelling of a name stays; the last value wins.
  EXPECT_THAT(child_environment(output->stdout_text),
              ElementsAre("PATH=C:\\windows\\system32", "Zd_Case=second", "zentrel_no_open=1"));
}

TEST(WindowsEnvironment, AnEmptySnapshotGivesOnlyNoOpen) {
  Sys sys;
  auto output = sys.run_command(kChild, {"env"});
  ASSERT_TRUE(output.ok()) << output.error().text;
  EXPECT_THAT(child_environment(output->stdout_text), ElementsAre("ZENTREL_NO_OPEN=1"));
}

TEST(WindowsRunCommand, CollectsBothStreamsAndReadsExitCodesAsSigned) {
  struct Case {
    std::string code;
    std::int32_t read_as;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"3", 3},
      {"2147483647", 2147483647},
      // An access violation's status, 0xC0000005.
      {"3221225477", -1073741819},
      {"4294967295", -1},
  };
  for (const Case& c : cases) {
    auto output = test_sys().run_command(kChild, {"out", "ok", "", c.code});
    ASSERT_TRUE(output.ok()) << output.error().text;
    EXPECT_EQ(output->stdout_text, "ok");
    EXPECT_EQ(output->stderr_text, "");
    EXPECT_EQ(output->exit_code, c.read_as) << c.code;
  }
}

TEST(WindowsRunCommand, OutputThatIsNotUtf8IsReadInTheOemCodePage) {
  // Unlike on other systems, where such a stream reads as empty: console
  // tools write to pipes in the OEM code page.
  auto bad = test_sys().run_command(kChild, {"out", "\\xff\\xfe", "fine", "0"});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->stderr_text, "fine");
  const UINT oem = GetOEMCP();
  if (oem == 437 || oem == 850) {
    EXPECT_EQ(bad->stdout_text, "\u00a0\u25a0");
  } else {
    EXPECT_FALSE(bad->stdout_text.empty()) << "OEM code page " << oem;
  }
}

TEST(WindowsRunCommand, DrainsBothPipesAtOnceAndGivesStdinNothing) {
  auto flood = test_sys().run_command(kChild, {"flood", "1000000"});
  ASSERT_TRUE(flood.ok()) << flood.error().text;
  EXPECT_EQ(flood->stdout_text.size(), 2000000U);
  EXPECT_EQ(flood->stderr_text.size(), 1000000U);
  auto input = test_sys().run_command(kChild, {"stdin"});
  ASSERT_TRUE(input.ok()) << input.error().text;
  EXPECT_EQ(input->stdout_text, "0");
}

TEST(WindowsRunCommand, MissingProgramsAreNotFound) {
  for (const fs::path& program :
       {fs::path("C:\\no\\such\\program.exe"), fs::path("zd-no-such-program"), fs::path("")}) {
    auto output = test_sys().run_command(program, {});
    ASSERT_FALSE(output.ok()) << program;
    EXPECT_EQ(output.error().kind, base::ErrorKind::NotFound) << output.error().text;
  }
}

TEST(WindowsRunCommand, ABareNameIsFoundOnTheChildsPathOnly) {
  TempDir dir;
  const fs::path on_path = dir.path() / "tools";
  fs::create_directories(on_path);
  fs::copy_file(kChild, on_path / "certutil.exe");
  // Planted beside the test program and in the current folder, where
  // CreateProcessW would look first by itself.
  const fs::path beside = kChild.parent_path() / "certutil.exe";
  const fs::path current = fs::current_path() / "certutil.exe";
  // (libstdc++ on Windows takes any two files of a drive for one file when
  // asked to overwrite, so stale copies are removed first.)
  fs::remove(beside);
  fs::copy_file(kChild, beside);
  if (!fs::exists(current)) {
    fs::copy_file(kChild, current);
  }
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove(b, ec);
    }
  } cleanup{.a = beside, .b = current};

  Sys sys;
  sys.env = {{.name = "Path", .value = "relative;;" + on_path.string()}};
  for (const char* name : {"certutil.exe", "certutil", "CERTUTIL.EXE"}) {
    auto output = sys.run_command(name, {"whoami"});
    ASSERT_TRUE(output.ok()) << output.error().text;
    EXPECT_THAT(output->stdout_text, EndsWith("\\tools\\certutil.exe")) << name;
    EXPECT_TRUE(fs::equivalent(output->stdout_text, on_path / "certutil.exe"))
        << name << " ran " << output->stdout_text;
  }
  // Without it on the child's PATH nothing runs: neither the planted copies
  // nor the system's own certutil.exe.
  sys.env = {{.name = "PATH", .value = (dir.path() / "empty").string()}};
  auto missing = sys.run_command("certutil.exe", {"whoami"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, base::ErrorKind::NotFound);
}

TEST(WindowsRunCommand, OutputInTheOemCodePageIsDecoded) {
  const UINT oem = GetOEMCP();
  if (oem != 437 && oem != 850) {
    GTEST_SKIP() << "OEM code page " << oem << " lacks the letters this test writes";
  }
  // certutil on a German system: "Zertifikathash" is plain ASCII, "ü" is
  // 0x81 in both code pages 437 and 850.
  auto output = test_sys().run_command(kChild, {"out", "Pr\\x81fung: ab cd", "", "0"});
  ASSERT_TRUE(output.ok()) << output.error().text;
  EXPECT_EQ(output->stdout_text, "Pr\u00fcfung: ab cd");
  // UTF-8 output stays as it is.
  auto utf8 = test_sys().run_command(kChild, {"out", "Pr\\xc3\\xbcfung", "", "0"});
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(utf8->stdout_text, "Pr\u00fcfung");
}

TEST(WindowsRunCommand, ALongCommandIsEndedAtTheLimit) {
  Sys sys = test_sys();
  sys.command_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto output = sys.run_command(kChild, {"sleep"});
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind, base::ErrorKind::TimedOut);
  EXPECT_EQ(output.error().text, "sidecar command timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A command that ends while a child of its own keeps the output pipes open
// (for 20 s) must not hold the caller much past the 1 s limit.
TEST(WindowsRunCommand, AGrandchildHoldingThePipesDoesNotOutlastTheLimit) {
  Sys sys = test_sys();
  sys.command_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  (void)sys.run_command(kChild, {"grandchild"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WindowsProcess, WaitForEndsWhenTheProcessEnds) {
  auto started = sys_platform::start_piped(kChild, {"sleep"}, test_sys().env);
  ASSERT_TRUE(started.ok()) << started.error().text;
  auto& process = *started->process;
  EXPECT_FALSE(process.wait_for(100ms));
  EXPECT_TRUE(std::holds_alternative<StillRunning>(process.try_wait().value()));
  process.kill();
  EXPECT_TRUE(process.wait_for(20s));
  EXPECT_EQ(process.try_wait().value(), WaitStatus{ExitedWith{.exit_code = 1}});
}

TEST(WindowsSidecar, LogTakesBothStreamsAndStopEndsWithCodeOne) {
  TempDir dir;
  const fs::path log = dir.path() / "logs" / "zentrel-session.log";
  write_file(log, "an old session that is much longer than the new one\n");
  ChildGuard child = spawn_child(test_sys(), kChild, {"interleave"}, log);
  ASSERT_TRUE(std::holds_alternative<ExitedWith>(wait_for_end(*child)));
  EXPECT_EQ(read_file(log), "out1\nerr1\nout2\n");

  ChildGuard sleeper = spawn_child(test_sys(), kChild, {"sleep"}, log);
  // The log may be read while the child holds it.
  ASSERT_TRUE(eventually([&] { return read_file(log) == "ready\n"; }));
  const std::uint32_t pid = sleeper->id();
  EXPECT_TRUE(sys_platform::process_executable(pid).has_value());
  sleeper->request_stop();
  ASSERT_TRUE(std::holds_alternative<ExitedWith>(wait_for_end(*sleeper)));
  EXPECT_EQ(sleeper->try_wait().value(), WaitStatus{ExitedWith{.exit_code = 1}});
  // Stopping an ended process does nothing visible.
  sleeper->request_stop();
  sleeper->kill();
  EXPECT_EQ(sleeper->try_wait().value(), WaitStatus{ExitedWith{.exit_code = 1}});
  // A process that has ended runs nothing, though our handle keeps its id.
  EXPECT_EQ(sys_platform::process_executable(pid), std::nullopt);
}

TEST(WindowsProcessExecutable, NamesTheProgramFileOfARunningProcess) {
  auto started = sys_platform::start_piped(kChild, {"sleep"}, test_sys().env);
  ASSERT_TRUE(started.ok()) << started.error().text;
  auto exe = sys_platform::process_executable(started->process->id());
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::equivalent(*exe, kChild)) << exe->string();
  started->process->kill();
  started->process->wait();
  EXPECT_EQ(sys_platform::process_executable(0), std::nullopt);
}

TEST(WindowsKillProcess, ForcedEndsTheProcess) {
  auto started = sys_platform::start_piped(kChild, {"sleep"}, test_sys().env);
  ASSERT_TRUE(started.ok()) << started.error().text;
  sys_platform::kill_process(started->process->id(), Force::Yes);
  ASSERT_TRUE(started->process->wait_for(20s));
  // Windows' taskkill /f ends the process with exit code 1; Wine's leaves 0.
  auto status = started->process->try_wait();
  ASSERT_TRUE(status.ok());
  const auto code = std::get<ExitedWith>(status.value()).exit_code;
  EXPECT_TRUE(code == 1 || code == 0) << code.value_or(-999);
}

TEST(WindowsProcessCommandLine, ReadsTheSecondLineOfWmicsAnswer) {
  // The forms wmic prints: a header padded with blanks, lines ending in
  // "\r\r\n" when piped, a trailing blank line.
  struct Case {
    std::string output;
    std::optional<std::string> command_line;
  };
  const std::vector<Case> cases = {
      {"CommandLine                          \r\r\n"
       "\"C:\\Users\\u\\AppData\\Local\\com.zentrel.desktop\\bin\\v\\zentrel.exe\"  \r\r\n"
       "\r\r\n",
       "\"C:\\Users\\u\\AppData\\Local\\com.zentrel.desktop\\bin\\v\\zentrel.exe\""},
      {"CommandLine\nC:\\zentrel.exe --flag", "C:\\zentrel.exe --flag"},
      {"CommandLine  \r\r\n\r\r\n", std::nullopt},
      {"CommandLine\r\n", std::nullopt},
      {"No Instance(s) Available.\r\n", std::nullopt},
      {"CommandLine\r\nNo Instance(s) Available.\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys_windows::wmic_command_line(c.output), c.command_line) << c.output;
  }
  // Wine's wmic refuses "where" ("Command line not supported"); Windows 11
  // may not have wmic at all. Either way the answer is absent or names the
  // program, and the call returns.
  auto own = sys_platform::process_command_line(GetCurrentProcessId());
  if (own) {
    EXPECT_THAT(*own, HasSubstr("sys_windows_test"));
  }
}

TEST(WindowsListeningHolder, TellsWhoHoldsThePort) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const std::uint16_t port = zd_test::free_port();
  EXPECT_EQ(sys_platform::listening_holder(port, GetCurrentProcessId()),
            sys_platform::PortHolder::Nobody);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // Wine 8 names no owner (pid 0) for any socket: only Windows can confirm
  // that the socket is ours, or that it is another process's.
  EXPECT_EQ(sys_platform::listening_holder(port, GetCurrentProcessId()),
            under_wine() ? sys_platform::PortHolder::Unnamed : sys_platform::PortHolder::Process);
  EXPECT_EQ(sys_platform::listening_holder(port, GetCurrentProcessId() + 4),
            under_wine() ? sys_platform::PortHolder::Unnamed : sys_platform::PortHolder::Other);
  closesocket(listener);
}

TEST(WindowsFiles, WriteAtomicReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "new" / "sidecar.pid";
  ASSERT_TRUE(test_sys().write_atomic(target, "pid=1\n").ok());
  ASSERT_TRUE(test_sys().write_atomic(target, "pid=2\n").ok());
  EXPECT_EQ(read_file(target), "pid=2\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  // A temporary name that is taken already is replaced, not written through.
  const fs::path temporary =
      target.parent_path() / fmt::format(".sidecar.pid.{}.tmp", GetCurrentProcessId());
  write_file(temporary, "left over from an earlier attempt, and longer");
  ASSERT_TRUE(test_sys().write_atomic(target, "pid=3\n").ok());
  EXPECT_EQ(read_file(target), "pid=3\n");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(WindowsFiles, BoundedReadsTakeRegularFilesOnly) {
  TempDir dir;
  write_file(dir.path() / "small", "12345");
  EXPECT_EQ(sys_platform::read_file(dir.path() / "small", 5).value(), "12345");
  EXPECT_EQ(sys_platform::read_file(dir.path() / "small", 4).error().kind,
            base::ErrorKind::InvalidData);
  EXPECT_EQ(sys_platform::read_file(dir.path(), 100).error().kind, base::ErrorKind::InvalidData);
  EXPECT_EQ(sys_platform::read_file(dir.path() / "missing", 100).error().kind,
            base::ErrorKind::NotFound);
  // A named pipe is refused without waiting for a writer.
  const std::wstring name = L"\\\\.\\pipe\\zd-sys-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  auto read = sys_platform::read_file(fs::path(name), 100);
  CloseHandle(pipe);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, base::ErrorKind::InvalidData);
}

TEST(WindowsFiles, ReadOptionalAndRemoveIfExists) {
  TempDir dir;
  const fs::path file = dir.path() / "config.yaml";
  EXPECT_EQ(test_sys().read_optional(file).value(), std::nullopt);
  EXPECT_TRUE(test_sys().remove_if_exists(file).ok());
  write_file(file, "\xff");
  EXPECT_FALSE(test_sys().read_optional(file).ok());
  write_file(file, "ok");
  EXPECT_EQ(test_sys().read_optional(file).value(), "ok");
  EXPECT_TRUE(test_sys().remove_if_exists(file).ok());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace zentrel_desktop_core
