/*
 * Exercises a Sys object against real processes, files and loopback sockets of a Linux system,
 * mostly by starting a helper program whose first argument selects its behaviour. Most tests build
 * a Sys with a fixed environment, let it act, and then check the outcome independently through
 * /proc, the file system or a small server thread. Where a process has to reach some state first,
 * a test polls for a sign of it, such as a line in its log or a file with its pid, before going
 * on. Variables set in the test process are removed before the assertions that could leave the
 * test early.
 */
#include "core/sys.hpp"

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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helpers.hpp"
#include "tests/support/sys_fixture.hpp"

namespace zentrel_desktop_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using zd_test::eventually;
using zd_test::read_file;
using zd_test::TempDir;
using zd_test::write_file;

// The helper's path comes from a macro that has to be defined at compile time. Arguments after the
// mode belong to the mode: "out" takes the text for standard output, the text for standard error
// and the exit code.
const fs::path kChild = ZD_SYS_CHILD;

// The environment holds PATH alone, so the variables of whoever runs the tests cannot change what
// a child does.
Sys test_sys() {
  Sys sys;
  sys.env = {{.name = "PATH", .value = "/usr/bin:/bin"}};
  return sys;
}

// getline drops the line feeds, and a final one adds no empty entry: "a\nb\n" gives two lines, "a"
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A zombie still has its /proc directory, so false means that the process has ended and has also
// been waited for.
bool process_exists(std::uint32_t pid) { return fs::exists(fmt::format("/proc/{}", pid)); }

// Gives the one-letter state from the stat line, such as 'Z' for a zombie, or '?' when the text is
// too short to hold one.
char process_state(std::uint32_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The second field is the program name in parentheses, and that name may itself contain spaces
  // or a ')'. Searching from the end finds the true close: in "12 (a) b) S 1" it is at index 8,
  // and the state S is at index 10.
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// --- run_command -----------------------------------------------------------

struct CommandCase {
  // The helper's mode comes first, followed by that mode's own arguments.
  std::vector<std::string> args;
  CommandOutput expected;
};

TEST(RunCommand, CapturesBothOutputsAndTheExitCode) {
  // The doubled backslashes hand the child an escape as plain text, four characters for \\xff, and
  // the expected results rely on the child turning it into the byte. The invalid samples cover
  // different rules of UTF-8: \\xc0\\xaf is an overlong form, \\xed\\xa0\\x80 a surrogate,
  // \\xf4\\x90\\x80\\x80 lies above U+10FFFF, and \\xe2\\x80 is cut short.
  const std::vector<CommandCase> cases = {
      {{"out", "ab", "", "0"}, {"ab", "", 0}},
      {{"out", "", "oops", "3"}, {"", "oops", 3}},
      {{"out", "x", "y", "255"}, {"x", "y", 255}},
      // A stream that is not UTF-8 reads as empty; the other one stands.
      {{"out", "\\xff", "fine", "0"}, {"", "fine", 0}},
      {{"out", "caf\\xc3\\xa9\\xe2\\x80\\xa6", "\\xc0\\xaf", "0"},
       {"caf\xc3\xa9\xe2\x80\xa6", "", 0}},
      {{"out", "\\xed\\xa0\\x80", "\\xf4\\x90\\x80\\x80", "0"}, {"", "", 0}},
      {{"out", "\\xe2\\x80", "ok", "0"}, {"", "ok", 0}},
      // An end by a signal has no exit code.
      {{"signal"}, {"", "", std::nullopt}},
      // Standard input is the null device: the child reads its end at once.
      {{"stdin"}, {"0", "", 0}},
  };
  const Sys sys = test_sys();
  for (const CommandCase& c : cases) {
    auto output = sys.run_command(kChild, c.args);
    // A non-zero exit code, an end by a signal and undecodable output all still count as a
    // successful run; what happened is told by the output value, not by an error.
    ASSERT_TRUE(output.ok()) << output.error().text;
    EXPECT_EQ(output.value(), c.expected)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(RunCommand, DrainsBothPipesWhileTheChildWrites) {
  // The amounts are far beyond what a pipe holds by default. A parent that read one pipe to its
  // end before touching the other would leave the child blocked on the full one, and neither side
  // would move on.
  auto output = test_sys().run_command(kChild, {"flood", "1048576"});
  ASSERT_TRUE(output.ok()) << output.error().text;
  // The child writes twice the given amount to standard output, 2097152 bytes, and the amount
  // itself to standard error.
  EXPECT_EQ(output->stdout_text.size(), 2u * 1048576u);
  EXPECT_EQ(output->stderr_text.size(), 1048576u);
  EXPECT_EQ(output->exit_code, 0);
}

TEST(RunCommand, MissingProgramIsNotFound) {
  const Sys sys = test_sys();
  // A path with a slash is used directly while a bare name is searched for on PATH, so both ways
  // of failing to find a program have to end in the same kind.
  for (const fs::path& program :
       {fs::path("/nonexistent/zd-program"), fs::path("zd-no-such-program")}) {
    auto output = sys.run_command(program, {});
    ASSERT_FALSE(output.ok()) << program;
    EXPECT_EQ(output.error().kind, base::ErrorKind::NotFound) << program;
    EXPECT_FALSE(output.error().text.empty());
  }
}

TEST(RunCommand, UnexecutableProgramIsNotMistakenForMissing) {
  TempDir dir;
  const fs::path script = dir.path() / "plain-file";
  write_file(script, "#!/bin/sh\n");
  // With no execute bit at all the start is refused even for root, although the file is there. The
  // error must therefore differ from the one for a missing program.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  auto output = test_sys().run_command(script, {});
  ASSERT_FALSE(output.ok());
  EXPECT_NE(output.error().kind, base::ErrorKind::NotFound);
}

TEST(RunCommand, BareNameIsFoundOnTheChildsPath) {
  TempDir dir;
  // The link gives the helper a name that exists only in this temporary directory, so finding it
  // shows that the PATH in sys.env was searched and not the one of the test process.
  fs::create_symlink(kChild, dir.path() / "zd-sys-child");
  Sys sys;
  // The first entry does not exist, so the search has to carry on to the second one.
  sys.env = {{.name = "PATH", .value = "/nonexistent:" + dir.path().string()}};
  auto output = sys.run_command("zd-sys-child", {"out", "hi", "", "0"});
  ASSERT_TRUE(output.ok()) << output.error().text;
  EXPECT_EQ(output->stdout_text, "hi");
}

TEST(RunCommand, EnvironmentIsTheSnapshotPlusNoOpen) {
  // Set in the test process but absent from sys.env, so it would show up in the child only if the
  // live environment were passed on.
  ASSERT_EQ(::setenv("ZD_SYS_LEAK", "1", 1), 0);
  Sys sys;
  // A is given twice and the later value wins. ZENTREL_NO_OPEN is given as 0 to show that
  // run_command's own value of 1 replaces it instead of being added beside it.
  sys.env = {{.name = "PATH", .value = "/bin"},
             {.name = "A", .value = "1"},
             {.name = "ZENTREL_NO_OPEN", .value = "0"},
             {.name = "A", .value = "2"}};
  auto output = sys.run_command(kChild, {"env"});
  ::unsetenv("ZD_SYS_LEAK");
  // The variable is already unset here, because a failing ASSERT returns from the test and would
  // leave it behind for the tests that follow.
  ASSERT_TRUE(output.ok()) << output.error().text;
  EXPECT_THAT(lines_of(output->stdout_text),
              UnorderedElementsAre("PATH=/bin", "A=2", "ZENTREL_NO_OPEN=1"));
}

TEST(RunCommand, SnapshotIsTakenWhenSysIsCreated) {
  ASSERT_EQ(::setenv("ZD_SYS_BEFORE", "before", 1), 0);
  // The order matters: one variable is set before this call and one after it, and only the first
  // may reach the child.
  const Sys sys = Sys::create();
  ASSERT_EQ(::setenv("ZD_SYS_AFTER", "after", 1), 0);
  auto output = sys.run_command(kChild, {"env"});
  ::unsetenv("ZD_SYS_BEFORE");
  ::unsetenv("ZD_SYS_AFTER");
  ASSERT_TRUE(output.ok()) << output.error().text;
  const auto lines = lines_of(output->stdout_text);
  EXPECT_THAT(lines, ::testing::Contains("ZD_SYS_BEFORE=before"));
  // Matching the bare name rather than the full pair fails the test whatever value came through.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("ZD_SYS_AFTER"))));
  EXPECT_THAT(lines, ::testing::Contains("ZENTREL_NO_OPEN=1"));
  // A Sys made by create carries this limit unless the caller changes it, as the timeout tests do.
  EXPECT_EQ(sys.command_timeout, std::chrono::seconds(60));
}

TEST(RunCommand, ChildThatOutlivesTheLimitIsEndedAndReaped) {
  TempDir dir;
  Sys sys = test_sys();
  // Short enough for a quick test, yet long enough for the child to start and write its pid, which
  // the checks after the timeout need.
  sys.command_timeout = 2s;
  const fs::path pid_file = dir.path() / "pid";
  auto output = sys.run_command(kChild, {"pidfile", pid_file.string()});
  ASSERT_FALSE(output.ok());
  // Comparing the whole error pins the text as well as the kind.
  EXPECT_EQ(output.error(),
            base::make_error("sidecar command timed out", base::ErrorKind::TimedOut));
  ASSERT_TRUE(fs::exists(pid_file));
  const auto pid = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
  // Killed and waited for: not even a zombie is left.
  EXPECT_FALSE(process_exists(pid));
}

TEST(RunCommand, LimitCoversAPipeHeldOpenByWhatTheChildLeftBehind) {
  TempDir dir;
  Sys sys = test_sys();
  // Well below the 6 s sleep, so that the time taken tells whether the limit also applies after
  // the direct child has gone.
  sys.command_timeout = 1s;
  const fs::path pid_file = dir.path() / "pid";
  // A steady clock does not jump when the system time is adjusted, which would spoil the measured
  // span.
  const auto started = std::chrono::steady_clock::now();
  // The shell exits at once; the sleep it leaves behind keeps both pipes.
  auto output = sys.run_command(
      "/bin/sh", {"-c", fmt::format("sleep 6 & echo $! > '{}'; echo x", pid_file.string())});
  const auto took = std::chrono::steady_clock::now() - started;
  // The leftover sleep is ended before any assertion, since a failing ASSERT would return and
  // leave it running. The file may be missing if the shell did not get that far.
  if (fs::exists(pid_file)) {
    ::kill(static_cast<pid_t>(std::stoi(read_file(pid_file))), SIGKILL);
  }
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(),
            base::make_error("sidecar command timed out", base::ErrorKind::TimedOut));
  // Generous: the fault this guards against takes the sleep's 6 s.
  EXPECT_LT(took, 4s);
}

TEST(RunCommand, CancelEndsAndReapsTheChild) {
  TempDir dir;
  const Sys sys = test_sys();
  const fs::path pid_file = dir.path() / "pid";
  std::atomic<bool> cancel = false;
  // Runs beside run_command, which blocks the test's own thread. It waits for text in the file,
  // not just for the file, because the file can exist before the pid is in it. If the wait gives
  // up, cancel is set all the same, so run_command is still told to stop.
  std::thread canceller([&] {
    eventually([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); });
    cancel = true;
  });
  auto output = sys.run_command(kChild, {"pidfile", pid_file.string()}, cancel);
  // Joined before the first ASSERT: returning early with a joinable thread would end the whole
  // program through std::terminate.
  canceller.join();
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().text, "sidecar command cancelled");
  const auto pid = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
  // Gone from /proc, so the child was waited for as well as ended by the time run_command
  // returned.
  EXPECT_FALSE(process_exists(pid));

  // A flag that is never set changes nothing.
  std::atomic<bool> never = false;
  auto plain = sys.run_command(kChild, {"out", "ab", "", "0"}, never);
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  EXPECT_EQ(plain->stdout_text, "ab");
}

TEST(CombinedOutput, JoinsNonEmptyStreamsWithALineFeed) {
  struct Case {
    std::string out, err, combined;
  };
  // The line feed goes in only when both streams have text. It is added even if the first already
  // ends in one, and nothing is trimmed: "a\n" and " b " give "a\n\n b ".
  const std::vector<Case> cases = {
      {"a", "b", "a\nb"}, {"a", "", "a"}, {"", "b", "b"}, {"", "", ""}, {"a\n", " b ", "a\n\n b "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combined_output({.stdout_text = c.out, .stderr_text = c.err, .exit_code = 0}),
              c.combined);
  }
}

// --- spawn_sidecar and the child process ---------------------------------------

TEST(SpawnSidecar, LogIsTruncatedCreatedAndSharedByBothStreams) {
  TempDir dir;
  const fs::path log = dir.path() / "a" / "b" / "zentrel-session.log";
  fs::create_directories(log.parent_path());
  // The old text is longer than the 15 bytes the child writes, so without truncation its tail
  // would still follow them.
  write_file(log, "an older session that wrote far more than this one will\n");
  ChildGuard child = spawn_child(test_sys(), kChild, {"interleave"}, log);
  EXPECT_EQ(wait_for_end(*child), WaitStatus{ExitedWith{0}});
  // One shared file position: neither stream overwrote the other.
  EXPECT_EQ(read_file(log), "out1\nerr1\nout2\n");

  // Neither "new" nor "deeper" exists yet, so starting the child has to create both directories
  // and the file.
  const fs::path fresh = dir.path() / "new" / "deeper" / "session.log";
  ChildGuard second = spawn_child(test_sys(), kChild, {"interleave"}, fresh);
  EXPECT_EQ(wait_for_end(*second), WaitStatus{ExitedWith{0}});
  EXPECT_EQ(read_file(fresh), "out1\nerr1\nout2\n");
}

TEST(SpawnSidecar, ANewLogIsPrivateToTheUser) {
  TempDir dir;
  const fs::path log = dir.path() / "session.log";
  ChildGuard child = spawn_child(test_sys(), kChild, {"interleave"}, log);
  EXPECT_EQ(wait_for_end(*child), WaitStatus{ExitedWith{0}});
  // An exact comparison: read and write for the owner, and no bit for the group or for others.
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SpawnSidecar, EnvironmentIsTheSnapshotWithTheSidecarsOwnLaidOver) {
  TempDir dir;
  Sys sys;
  sys.env = {
      {.name = "PATH", .value = "/bin"}, {.name = "A", .value = "1"}, {.name = "B", .value = "1"}};
  const fs::path log = dir.path() / "env.log";
  // B is in both lists and takes the sidecar's value, A comes through from the snapshot untouched,
  // and C is added.
  auto child = sys.spawn_sidecar({.program = kChild,
                                  .args = {"env"},
                                  .env = {{.name = "B", .value = "2"}, {.name = "C", .value = "3"}},
                                  .log_path = log});
  ASSERT_TRUE(child.ok()) << child.error().text;
  // The handle is moved out of the result and into the guard, so child must not be used for the
  // process after this.
  ChildGuard guard(std::move(child).value());
  EXPECT_EQ(wait_for_end(*guard), WaitStatus{ExitedWith{0}});
  // spawn_sidecar adds nothing of its own, not even ZENTREL_NO_OPEN.
  EXPECT_THAT(lines_of(read_file(log)), UnorderedElementsAre("PATH=/bin", "A=1", "B=2", "C=3"));
}

TEST(SpawnSidecar, MissingProgramIsNotFoundAndTheLogStaysTruncated) {
  TempDir dir;
  const fs::path log = dir.path() / "session.log";
  write_file(log, "old");
  // The log is opened and emptied before the program is started, so a failed start still leaves an
  // empty log in place of the old text.
  auto child = test_sys().spawn_sidecar({.program = dir.path() / "zentrel", .log_path = log});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().kind, base::ErrorKind::NotFound);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST(ChildProcess, TryWaitRequestStopAndKill) {
  TempDir dir;
  const Sys sys = test_sys();
  const fs::path log = dir.path() / "term.log";
  ChildGuard stopped = spawn_child(sys, kChild, {"term42"}, log);
  // A SIGTERM that arrived before the child had set up its handler would end it without an exit
  // code. The ready line is the sign that the signal may be sent.
  ASSERT_TRUE(eventually([&] { return read_file(log) == "ready\n"; }));
  // Asks without waiting: a child that is still running gives StillRunning at once.
  auto running = stopped->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running.value(), WaitStatus{StillRunning{}});
  // request_stop is SIGTERM: the child's handler exits with 42.
  stopped->request_stop();
  EXPECT_EQ(wait_for_end(*stopped), WaitStatus{ExitedWith{42}});
  // After the end both do nothing and the status stays.
  stopped->request_stop();
  stopped->kill();
  // The system hands out an exit status once, so a repeated question can only be answered from a
  // remembered one.
  auto after = stopped->try_wait();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), WaitStatus{ExitedWith{42}});

  const fs::path log2 = dir.path() / "kill.log";
  // The same mode as before, so the child does have a SIGTERM handler, and an exit code of 42 here
  // would mean that the wrong signal was sent.
  ChildGuard killed = spawn_child(sys, kChild, {"term42"}, log2);
  ASSERT_TRUE(eventually([&] { return read_file(log2) == "ready\n"; }));
  // kill is SIGKILL, which no handler sees: no exit code.
  killed->kill();
  EXPECT_EQ(wait_for_end(*killed), WaitStatus{ExitedWith{std::nullopt}});
  // The id can still be read after the process has ended.
  EXPECT_GT(killed->id(), 0u);
}

TEST(ChildProcess, DroppingItLeavesTheProcessRunningAndUnzombied) {
  TempDir dir;
  const Sys sys = test_sys();
  auto child =
      sys.spawn_sidecar({.program = kChild, .args = {"sleep"}, .log_path = dir.path() / "l"});
  ASSERT_TRUE(child.ok()) << child.error().text;
  // The pid has to be kept now, because the handle that knows it is destroyed next.
  const std::uint32_t pid = child.value()->id();
  child.value().reset();
  // Signal 0 delivers nothing and only checks that the pid exists. A zombie passes that check too,
  // hence the look at the state that follows.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_NE(process_state(pid), 'Z');
  sys.kill_process(pid, Force::Yes);
  // Once it ends, it is reaped although nobody holds it any more.
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

// --- other processes -----------------------------------------------------------

TEST(ProcessCommandLine, SelfChildAndMissing) {
  TempDir dir;
  const Sys sys = test_sys();
  const auto self = sys.process_command_line(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_THAT(*self, HasSubstr("core_sys_test"));

  // One argument contains a space, and the arguments come back joined by single spaces. The result
  // therefore does not show where one ends: "two words" and "x" read as three words.
  ChildGuard child = spawn_child(sys, kChild, {"sleep", "two words", "x"}, dir.path() / "l");
  EXPECT_TRUE(eventually([&] { return sys.process_command_line(child->id()).has_value(); }));
  EXPECT_EQ(sys.process_command_line(child->id()), kChild.string() + " sleep two words x");

  // Process ids stay below pid_max, so that one names no process.
  const auto pid_max =
      static_cast<std::uint32_t>(std::stoul(read_file("/proc/sys/kernel/pid_max")));
  EXPECT_EQ(sys.process_command_line(pid_max), std::nullopt);
  // Process id 0 names no process either and must give nothing.
  EXPECT_EQ(sys.process_command_line(0), std::nullopt);
}

TEST(ProcessCommandLine, ProcessWithoutACommandLineIsAbsent) {
  TempDir dir;
  const Sys sys = test_sys();
  // An ended child that was not waited for yet is a zombie: it has a pid but
  // no command line.
  ChildGuard child = spawn_child(sys, kChild, {"out", "", "", "0"}, dir.path() / "l");
  // The wait looks at /proc only. Asking the child handle for its status here could reap the
  // process, and the zombie this test needs would be gone.
  ASSERT_TRUE(eventually([&] { return process_state(child->id()) == 'Z'; }));
  EXPECT_EQ(sys.process_command_line(child->id()), std::nullopt);
}

TEST(ProcessExecutable, TheFileTheProcessRunsEvenWhenRemoved) {
  TempDir dir;
  const Sys sys = test_sys();
  EXPECT_EQ(sys.process_executable(static_cast<std::uint32_t>(::getpid())),
            fs::canonical("/proc/self/exe"));

  // A copy that is deleted while it runs, as an old version's folder is.
  const fs::path copy = dir.path() / "old version" / "zentrel";
  // The folder name has a space in it, so the path must come through whole.
  fs::create_directories(copy.parent_path());
  fs::copy_file(kChild, copy);
  // Runs from the helper's usual place and is left alone, as a comparison for the copy that gets
  // deleted.
  ChildGuard child = spawn_child(test_sys(), kChild, {"sleep"}, dir.path() / "l");
  auto running_copy =
      sys.spawn_sidecar({.program = copy, .args = {"sleep"}, .log_path = dir.path() / "l2"});
  ASSERT_TRUE(running_copy.ok()) << running_copy.error().text;
  ChildGuard guard(std::move(running_copy).value());
  // This has to run while the copy still exists, since fs::canonical throws for a missing file.
  EXPECT_TRUE(
      eventually([&] { return sys.process_executable(guard->id()) == fs::canonical(copy); }));
  EXPECT_EQ(sys.process_executable(child->id()), fs::canonical(kChild));
  fs::remove(copy);
  // Linux adds " (deleted)" to the link under /proc once the file is gone, and the result must
  // come without it. The expected path is only normalised as text, because there is no file left
  // to resolve.
  EXPECT_EQ(sys.process_executable(guard->id()), copy.lexically_normal());

  // A file whose own name ends like the kernel's mark keeps its name.
  const fs::path marked = dir.path() / "zentrel (deleted)";
  // This file is not deleted, so the ending is part of its real name, and cutting it off would
  // name a file that was not started.
  fs::copy_file(kChild, marked);
  auto running_marked =
      sys.spawn_sidecar({.program = marked, .args = {"sleep"}, .log_path = dir.path() / "l3"});
  ASSERT_TRUE(running_marked.ok()) << running_marked.error().text;
  ChildGuard marked_guard(std::move(running_marked).value());
  EXPECT_TRUE(eventually(
      [&] { return sys.process_executable(marked_guard->id()) == fs::canonical(marked); }));

  const auto pid_max =
      static_cast<std::uint32_t>(std::stoul(read_file("/proc/sys/kernel/pid_max")));
  EXPECT_EQ(sys.process_executable(pid_max), std::nullopt);
  EXPECT_EQ(sys.process_executable(0), std::nullopt);
}

TEST(KillProcess, SendsTermOrKill) {
  struct Case {
    Force force;
    std::optional<std::int32_t> exit_code;
  };
  TempDir dir;
  const Sys sys = test_sys();
  // Force::No sends SIGTERM, which the handler turns into exit code 42. Force::Yes sends SIGKILL,
  // which cannot be handled and so leaves no code.
  for (const Case& c : {Case{Force::No, 42}, Case{Force::Yes, std::nullopt}}) {
    // Each round has its own log, so that a ready line from the first child is not taken for one
    // from the second.
    const fs::path log = dir.path() / (c.force == Force::Yes ? "force.log" : "term.log");
    ChildGuard child = spawn_child(sys, kChild, {"term42"}, log);
    ASSERT_TRUE(eventually([&] { return read_file(log) == "ready\n"; }));
    sys.kill_process(child->id(), c.force);
    EXPECT_EQ(wait_for_end(*child), WaitStatus{ExitedWith{c.exit_code}});
  }
}

TEST(KillProcess, NeverSignalsAProcessGroup) {
  // Runs in a forked child that leads a process group of its own, so that a
  // faulty kill_process could only hit that child.
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  // The forked copy leaves through _exit, so it neither runs the remaining tests a second time nor
  // flushes output buffers inherited from the parent.
  if (forked == 0) {
    ::setpgid(0, 0);
    const Sys sys;
    // For the system call kill, pid 0 means the caller's whole process group, and a negative pid
    // means the group with that number. Group 4242, for example, becomes 4294963054 as an unsigned
    // id and turns back into -4242 when cast to pid_t.
    sys.kill_process(0, Force::Yes);
    // Reads as the negative pid_t of our own group.
    sys.kill_process(static_cast<std::uint32_t>(-::getpgrp()), Force::Yes);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  // A SIGKILL to the group would have hit the forked child itself, so a normal exit shows that
  // neither call sent one.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
}

// --- files ---------------------------------------------------------------------

TEST(WriteAtomic, CreatesDirectoriesAndReplacesWithoutLeftovers) {
  TempDir dir;
  const Sys sys = test_sys();
  const fs::path target = dir.path() / "x" / "y" / "sidecar.pid";
  ASSERT_TRUE(sys.write_atomic(target, "4242\n").ok());
  EXPECT_EQ(read_file(target), "4242\n");
  // The second text is shorter than the first, so writing over the old file without replacing it
  // would leave old bytes at the end.
  ASSERT_TRUE(sys.write_atomic(target, "7").ok());
  EXPECT_EQ(read_file(target), "7");
  std::vector<std::string> names;
  // Listing the directory shows that the temporary file is gone as well as that the target is
  // there.
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, UnorderedElementsAre("sidecar.pid"));
}

TEST(WriteAtomic, FailedRenameLeavesTheNamedTemporaryFile) {
  TempDir dir;
  const Sys sys = test_sys();
  const std::string pid = std::to_string(::getpid());
  // A non-empty directory cannot be replaced by a file; ".." names no file.
  fs::create_directories(dir.path() / "busy" / "inside");
  fs::create_directories(dir.path() / "sub");
  // The temporary file sits beside the target and is named after it and the process: with pid
  // 4242, "busy" gives ".busy.4242.tmp". For a path ending in ".." the word "file" stands in for
  // the name, and the file lands in "sub".
  struct Case {
    fs::path target;
    fs::path temporary;
  };
  const std::vector<Case> cases = {
      {dir.path() / "busy", dir.path() / (".busy." + pid + ".tmp")},
      {dir.path() / "sub" / "..", dir.path() / "sub" / (".file." + pid + ".tmp")},
  };
  for (const Case& c : cases) {
    auto written = sys.write_atomic(c.target, "contents");
    EXPECT_FALSE(written.ok()) << c.target;
    // The rename is the step that fails, so by then the temporary file holds the full contents,
    // and it is kept.
    EXPECT_EQ(read_file(c.temporary), "contents") << c.temporary;
  }
}

TEST(ReadOptional, MissingTextInvalidAndUnreadable) {
  TempDir dir;
  const Sys sys = test_sys();
  write_file(dir.path() / "text", "caf\xc3\xa9\n");
  // The byte 0xff cannot occur in UTF-8, so the file can be read but not accepted as text.
  write_file(dir.path() / "binary", "ok\xff");
  fs::create_directories(dir.path() / "folder");

  auto missing = sys.read_optional(dir.path() / "missing");
  ASSERT_TRUE(missing.ok());
  // A missing file is a success without a value, which lets a caller tell it from a file that is
  // there but could not be read.
  EXPECT_EQ(missing.value(), std::nullopt);
  auto text = sys.read_optional(dir.path() / "text");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "caf\xc3\xa9\n");
  for (const char* name : {"binary", "folder"}) {
    auto failed = sys.read_optional(dir.path() / name);
    ASSERT_FALSE(failed.ok()) << name;
    // NotFound would suggest absence, yet both of these paths exist.
    EXPECT_NE(failed.error().kind, base::ErrorKind::NotFound) << name;
  }
}

TEST(WriteAtomic, TemporaryFileIsCreatedNewAndPrivate) {
  TempDir dir;
  const Sys sys = test_sys();
  const fs::path target = dir.path() / "sidecar.pid";
  // Must match the name write_atomic builds for this target in this process, or the planted
  // entries would lie somewhere it does not look.
  const fs::path temporary = dir.path() / (".sidecar.pid." + std::to_string(::getpid()) + ".tmp");
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep me");
  // A link planted at the temporary name is replaced, not written through;
  // so is a dangling one and a file left by an earlier attempt.
  for (const char* planted : {"link", "dangling", "file"}) {
    SCOPED_TRACE(planted);
    const std::string p = planted;
    if (p == "link") {
      fs::create_symlink(victim, temporary);
    } else if (p == "dangling") {
      fs::create_symlink(dir.path() / "missing" / "x", temporary);
    } else {
      write_file(temporary, "an older attempt, much longer than what follows");
    }
    ASSERT_TRUE(sys.write_atomic(target, "pid=1\n").ok());
    EXPECT_EQ(read_file(target), "pid=1\n");
    // Had the planted link been kept and renamed, the target would now be a link itself.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // symlink_status looks at the link and not at what it points to. A plain exists would report a
    // leftover dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(read_file(victim), "keep me");
    // Neither the missing directory nor a file in it may have been created by following the
    // dangling link.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  }
}

TEST(ReadOptionalBounded, OnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  const Sys sys = test_sys();
  write_file(dir.path() / "small", "pid=1\n");
  // The limit of 64 is inclusive: 64 bytes are accepted and 65 are refused.
  write_file(dir.path() / "exact", std::string(64, 'x'));
  write_file(dir.path() / "large", std::string(65, 'x'));
  write_file(dir.path() / "binary", "\xff");
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "small", dir.path() / "link");
  fs::create_symlink(dir.path() / "fifo", dir.path() / "fifo-link");

  // A link is followed, and what it leads to decides: one to a regular file is read, while the one
  // to the FIFO below is refused.
  for (const char* name : {"small", "link"}) {
    auto text = sys.read_optional(dir.path() / name, 64);
    ASSERT_TRUE(text.ok()) << name << ": " << text.error().text;
    EXPECT_EQ(text.value(), "pid=1\n") << name;
  }
  auto exact = sys.read_optional(dir.path() / "exact", 64);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.value(), std::string(64, 'x'));
  auto missing = sys.read_optional(dir.path() / "missing", 64);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), std::nullopt);
  // A FIFO without a writer would block a plain open forever.
  for (const char* name : {"large", "folder", "fifo", "fifo-link"}) {
    auto refused = sys.read_optional(dir.path() / name, 64);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().kind, base::ErrorKind::InvalidData) << name;
  }
  // A device like this delivers bytes without end and has no useful size to compare with the
  // limit, so it has to be refused by its type.
  auto device = sys.read_optional("/dev/zero", 64);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().text, "not a regular file");
  EXPECT_EQ(sys.read_optional(dir.path() / "large", 64).error().text, "larger than 64 bytes");
  // The bounded form also insists on valid UTF-8, although this file is well under the limit.
  EXPECT_FALSE(sys.read_optional(dir.path() / "binary", 64).ok());
}

TEST(RemoveIfExists, MissingIsSuccessOtherFailuresAreNot) {
  TempDir dir;
  const Sys sys = test_sys();
  write_file(dir.path() / "file", "x");
  // The inner folder keeps the outer one from being empty, so removing it fails unless the removal
  // is recursive.
  fs::create_directories(dir.path() / "folder" / "inside");
  EXPECT_TRUE(sys.remove_if_exists(dir.path() / "missing").ok());
  EXPECT_TRUE(sys.remove_if_exists(dir.path() / "file").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "file"));
  EXPECT_FALSE(sys.remove_if_exists(dir.path() / "folder").ok());
}

// --- probe ---------------------------------------------------------------------

// A loopback listener on an ephemeral port that answers every connection the
// same way and remembers what it received.
class TinyServer {
 public:
  // Answer sends the fixed text once the request head is in. Silent reads the head and then holds
  // the connection open. Record reads until the peer closes or a read fails, and sends nothing.
  enum class Mode { Answer, Silent, Record };

  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor has returned. Connections that come before accept4 wait in the queue.
  TinyServer(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then writes the chosen
    // port back into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    if (::bind(fd_, generic, length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, generic, &length) != 0) {
      // ASSERT macros return from the function and cannot be used in a constructor, so the failure
      // is only recorded and construction goes on.
      ADD_FAILURE() << "listener failed";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread holds a pointer to this object, and the destructor closes the descriptor, so a copy
  // must not exist.
  TinyServer(const TinyServer&) = delete;
  TinyServer& operator=(const TinyServer&) = delete;
  ~TinyServer() {
    // The order matters. The flag is set first to release a held connection, shutdown then wakes a
    // blocked accept4, and join waits for the thread. The descriptor is closed last, because its
    // number could otherwise be reused while the thread still works with it.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the server thread may be adding to the list at the
  // same moment.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stopping_) {
      // Connections are served one after another, so one that is held open keeps later ones
      // waiting in the queue.
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        return;
      }
      std::string bytes;
      char buffer[4096];
      // The search covers all the bytes so far, because the blank line that ends the head may be
      // split across two reads.
      while (mode_ == Mode::Record || bytes.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // The request is stored before the answer goes out, so a client that has its answer can
        // rely on finding the request in received().
        std::lock_guard lock(mutex_);
        received_.push_back(bytes);
      }
      if (mode_ == Mode::Answer) {
        ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      } else if (mode_ == Mode::Silent) {
        // Ends soon after the destructor sets the flag, and otherwise gives up by itself, so the
        // thread cannot hang here for good.
        eventually([this] { return stopping_.load(); }, 30s, 10ms);
      }
      ::close(connection);
    }
  }

  Mode mode_;
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the thread that destroys the server and read by the server thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

base::Url url(const std::string& text) {
  auto parsed = base::Url::parse(text);
  // EXPECT is used because ASSERT needs a function returning void. After a failure the fallback
  // address is returned, so the test can run on to its end.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(*base::Url::parse("http://invalid.invalid/"));
}

// A port that was free a moment ago and has no listener now.
std::uint16_t closed_port() {
  // Binding to port 0 reserves a port chosen by the system. The socket is closed without ever
  // listening, so a later connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t length = sizeof address;
  ::bind(fd, generic, length);
  ::getsockname(fd, generic, &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Probe, HttpReturnsAnyStatusOfOneRequest) {
  struct Case {
    std::string answer;
    std::uint16_t code;
  };
  // An error or redirect status is as good a result as 200, because it shows that a server
  // answered. The interim 100 is passed over and the 403 after it counts.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", 500},
      // The head alone decides: a body that never comes does not hold the probe.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 200},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403},
  };
  const Sys sys = test_sys();
  for (const Case& c : cases) {
    // Each case has a new server, so the count of requests below belongs to this case alone.
    TinyServer server(TinyServer::Mode::Answer, c.answer);
    const auto result =
        sys.probe(url(fmt::format("http://127.0.0.1:{}/commands?token=abc", server.port())));
    EXPECT_EQ(result, ProbeResult{probe_result::Status{c.code}}) << c.answer;
    // Exactly one GET with path and query; a redirect is not followed.
    const auto requests = server.received();
    ASSERT_EQ(requests.size(), 1u) << c.answer;
    EXPECT_THAT(requests[0], ::testing::StartsWith("GET /commands?token=abc HTTP/1.1\r\n"));
  }
}

TEST(Probe, HttpIgnoresProxySettings) {
  TinyServer server(TinyServer::Mode::Answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Nothing listens at the proxy's address, so a probe that heeded these variables would come back
  // Unreachable instead of with 200.
  const std::string proxy = fmt::format("http://127.0.0.1:{}", closed_port());
  ASSERT_EQ(::setenv("http_proxy", proxy.c_str(), 1), 0);
  ASSERT_EQ(::setenv("HTTP_PROXY", proxy.c_str(), 1), 0);
  ASSERT_EQ(::setenv("ALL_PROXY", proxy.c_str(), 1), 0);
  const auto result = test_sys().probe(url(fmt::format("http://localhost:{}/", server.port())));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(result, ProbeResult{probe_result::Status{200}});
}

TEST(Probe, UnansweredOrClosedIsUnreachable) {
  const Sys sys = test_sys();
  {
    // The connection is accepted but gets no answer, so the probe has to give up by a time limit
    // of its own.
    TinyServer silent(TinyServer::Mode::Silent);
    EXPECT_EQ(sys.probe(url(fmt::format("http://127.0.0.1:{}/", silent.port()))),
              ProbeResult{probe_result::Unreachable{}});
  }
  {
    // The status line arrives whole, but the connection closes before the blank line that ends the
    // head, and a 200 in an unfinished head does not count.
    TinyServer half(TinyServer::Mode::Answer, "HTTP/1.1 200 OK\r\nContent-Le");
    EXPECT_EQ(sys.probe(url(fmt::format("http://127.0.0.1:{}/", half.port()))),
              ProbeResult{probe_result::Unreachable{}});
  }
  const std::uint16_t port = closed_port();
  for (const char* scheme : {"http", "https"}) {
    EXPECT_EQ(sys.probe(url(fmt::format("{}://127.0.0.1:{}/", scheme, port))),
              ProbeResult{probe_result::Unreachable{}})
        << scheme;
  }
}

TEST(Probe, HttpsOnlyConnectsToLoopbackOnTheUrlsPort) {
  // Record mode keeps whatever the probe sends until it closes, which is what the last check looks
  // at.
  TinyServer server(TinyServer::Mode::Record);
  // The host is not used: whatever it names, the probe goes to 127.0.0.1.
  for (const char* host : {"localhost", "example.invalid"}) {
    const auto result =
        test_sys().probe(url(fmt::format("https://{}:{}/commands?token=t", host, server.port())));
    // Names under .invalid are reserved and do not resolve, so Listening for the second host shows
    // that the name was not looked up.
    EXPECT_EQ(result, ProbeResult{probe_result::Listening{}}) << host;
  }
  // The server stores an entry only after it has seen the connection close, which can be later
  // than the return of probe, so the test polls for both.
  ASSERT_TRUE(eventually([&] { return server.received().size() == 2; }));
  // Each connection carried no bytes at all: the probe did not even begin a TLS handshake.
  EXPECT_THAT(server.received(), ::testing::Each(""));
}

// --- the listening table ------------------------------------------------------

TEST(ListeningHolder, TellsTheChildFromAnyoneElse) {
  struct Case {
    const char* address;
    bool reaches_ipv4_loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},        {"0.0.0.0", true}, {"::", true},
                        {"::ffff:127.0.0.1", true}, {"::1", false},    {"127.0.0.2", false}};
  TempDir dir;
  const Sys sys = test_sys();
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::uint16_t port = zd_test::free_port();
    // Checked before the child starts, so that the holder found later can only have come from it.
    EXPECT_EQ(sys.listening_holder(port, self), PortHolder::Nobody);
    const fs::path log = dir.path() / fmt::format("listen-{}.log", port);
    ChildGuard child = spawn_child(sys, kChild, {"listen", c.address, std::to_string(port)}, log);
    ASSERT_TRUE(eventually([&] { return read_file(log) == "ready\n"; })) << read_file(log);
    if (c.reaches_ipv4_loopback) {
      // The same listener is asked about with different ids: its owner gives Process, while this
      // test's pid and 0 give Other.
      EXPECT_EQ(sys.listening_holder(port, child->id()), PortHolder::Process);
      EXPECT_EQ(sys.listening_holder(port, self), PortHolder::Other);
      EXPECT_EQ(sys.listening_holder(port, 0), PortHolder::Other);
    } else {
      EXPECT_EQ(sys.listening_holder(port, child->id()), PortHolder::Nobody);
    }
  }
  // A connection that is not listening is nobody's listener: the test's own
  // server accepts one, and only the listener counts.
  TinyServer server(TinyServer::Mode::Silent);
  // The server runs on a thread of this process, so its socket belongs to the test's own pid.
  EXPECT_EQ(sys.listening_holder(server.port(), self), PortHolder::Process);
}

}  // namespace
}  // namespace zentrel_desktop_core
