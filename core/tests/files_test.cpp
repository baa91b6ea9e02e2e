/*
 * Checks the helpers that turn folders, small files and command output into values: path building,
 * the pidfile, the version banner, the old service's status, the tail of a log and the match of a
 * command line. The tests work on strings and paths in memory and write no files. A SidecarPid is
 * written and read as pidfile text, and cmdline_mentions compares its exe with a command line.
 * Only the folder test changes shared state, the process's environment, and ScopedEnv puts that
 * back.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/pidfile.hpp"
#include "core/service_status.hpp"
#include "core/sys.hpp"
#include "core/unicode_text.hpp"
#include "core/version_banner.hpp"

namespace zentrel_desktop_core {
namespace {

TEST(PathFunctions, JoinTheFileNames) {
  Paths paths{.backend_exe = "/d/bin/1.0-abc/zentrel",
              .app_data_dir = "/d/data",
              .log_dir = "/d/logs",
              .config_dir = "/c/zentrel"};
  EXPECT_EQ(session_log_path(paths), std::filesystem::path("/d/logs/zentrel-session.log"));
  EXPECT_EQ(config_path(paths), std::filesystem::path("/c/zentrel/config.yaml"));
  EXPECT_EQ(pidfile_path(paths), std::filesystem::path("/d/data/sidecar.pid"));
}

#ifndef _WIN32
// The XDG variables are the POSIX build's source of the user's folders.
// Sets or unsets environment variables for one test and puts them back.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is not the same as setting it to an empty string. The
  // old value is copied before the change, because setenv and unsetenv may invalidate the pointer
  // that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that was not set before must be removed again; setting it to "" would leave a
      // different environment for later tests.
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after another guard has changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserFolders, FollowTheXdgBaseDirectories) {
  struct Case {
    const char* home;
    const char* cache;
    const char* config;
    const char* ca;
    const char* config_dir;
  };
  // In the last row both a relative value and an empty one count as not set, and the folders under
  // HOME are used instead.
  const Case cases[] = {
      {"/home/u", nullptr, nullptr, "/home/u/.cache/zentrel/tls/ca-cert.pem",
       "/home/u/.config/zentrel"},
      {"/home/u", "/xdg/cache", "/xdg/config", "/xdg/cache/zentrel/tls/ca-cert.pem",
       "/xdg/config/zentrel"},
      // Relative values are not base directories.
      {"/home/u", "rel/cache", "", "/home/u/.cache/zentrel/tls/ca-cert.pem",
       "/home/u/.config/zentrel"},
  };
  for (const auto& c : cases) {
    // The guards live for one round of the loop, so each row starts from the original environment.
    ScopedEnv home("HOME", c.home);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(ca_cert_path(), std::filesystem::path(c.ca));
    EXPECT_EQ(backend_config_dir(), std::filesystem::path(c.config_dir));
  }
}
#endif

TEST(Pidfile, FormatsTwoLines) {
  EXPECT_EQ(format_pidfile({.pid = 4242, .exe = "/opt/z/zentrel"}),
            "pid=4242\nexe=/opt/z/zentrel\n");
#ifndef _WIN32
  // The largest 32-bit pid must not turn negative. The byte \xff is not valid UTF-8 and is written
  // as U+FFFD (EF BF BD), so the file stays valid text, but such a path does not read back as the
  // same path.
  EXPECT_EQ(format_pidfile({.pid = 4294967295U, .exe = "/x\xff/zentrel"}),
            "pid=4294967295\nexe=/x\xEF\xBF\xBD/zentrel\n");
#endif
}

TEST(Pidfile, RoundTrips) {
  for (const SidecarPid& record :
       {SidecarPid{.pid = 1, .exe = "/a b/zentrel"}, SidecarPid{.pid = 0, .exe = "z"},
        SidecarPid{.pid = 4294967295U, .exe = "/h\xC3\xA9/bin/1.0.0-abcdef012345/zentrel"}}) {
    EXPECT_EQ(parse_pidfile(format_pidfile(record)), record) << format_pidfile(record);
  }
}

TEST(Pidfile, ParsesValidFiles) {
  // The keys may come in either order, and the last of a repeated key wins: pid=1, pid=2 gives 2.
  // The pid may have white space around it, including a no-break space, one plus sign and leading
  // zeros, and is read as decimal. The exe is taken as it stands, since spaces can belong to a
  // path.
  const std::tuple<const char*, std::uint32_t, const char*> cases[] = {
      {"pid=42\nexe=/z\n", 42, "/z"},
      {"exe=/z\r\npid=42\r\n", 42, "/z"},
      {"pid=+42\nexe=/z", 42, "/z"},
      {"pid= 42 \nexe=/z\n", 42, "/z"},
      {"pid=\t7\xC2\xA0\nexe=/z\n", 7, "/z"},
      {"\n  \n\t\npid=42\n\n   \nexe=/z\n\n", 42, "/z"},
      {"pid=1\npid=2\nexe=a\nexe=b\n", 2, "b"},
      {"pid=42\nexe=  /with spaces/z  \n", 42, "  /with spaces/z  "},
      {"pid=4294967295\nexe=/z\n", 4294967295U, "/z"},
      {"pid=0042\nexe=/z\n", 42, "/z"},
      {"pid=1\nexe=/z\r", 1, "/z\r"},  // a last line without line feed is kept whole
  };
  for (const auto& [text, pid, exe] : cases) {
    auto record = parse_pidfile(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record->pid, pid) << text;
    EXPECT_EQ(record->exe, std::filesystem::path(exe)) << text;
  }
}

TEST(Pidfile, RefusesInvalidFiles) {
  // One bad line refuses the whole file, and both keys need a value. 4294967296 is one more than
  // the largest pid and must be refused, not wrapped to 0. A key is not trimmed, unlike the pid's
  // value, so " pid=1" fails. A lone CR ends no line: in the last row the pid's value would be
  // "1\rexe=/z", and no exe follows.
  for (const char* text : {
           "",
           "\n\n",
           "pid=42\n",
           "exe=/z\n",
           "pid=-1\nexe=/z\n",
           "pid=\nexe=/z\n",
           "pid=+\nexe=/z\n",
           "pid=++1\nexe=/z\n",
           "pid=4294967296\nexe=/z\n",
           "pid=99999999999999999999\nexe=/z\n",
           "pid=1x\nexe=/z\n",
           "pid=1 2\nexe=/z\n",
           "pid=0x10\nexe=/z\n",
           "pid=42\nexe=\n",
           "pid=42\nexe=/z\n# comment\n",
           " pid=1\nexe=/z\n",
           "pid=1\nexe=/z\nab\n",
           "PID=1\nexe=/z\n",
           "pid=1\nexe=/z\nother=1\n",
           "pid=1\rexe=/z\n",
       }) {
    EXPECT_FALSE(parse_pidfile(text)) << text;
  }
}

TEST(VersionBanner, ReadsTheFirstLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"zentrel 0.30.0", "0.30.0"},
      {"zentrel 0.30.0\n", "0.30.0"},
      {"zentrel 0.30.0\r\nbuilt by ci\n", "0.30.0"},
      {"zentrel 1.2.3-rc.1+g5\n", "1.2.3-rc.1+g5"},
      {"  zentrel   0.30.0  \n", "0.30.0"},
  };
  for (const auto& [text, version] : cases) {
    auto parsed = parse_version_banner(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->to_string(), version);
  }
  // Only the first line counts, so a banner after an empty line is refused. The name must match
  // exactly and be followed by spaces, not a tab, and nothing may come after the version. "01.2.3"
  // fails because semantic versions allow no leading zeros.
  for (const char* text : {"", "\n", "\nzentrel 0.30.0\n", "Zentrel 0.30.0", "zentrel v0.30.0",
                           "zentrel 0.30", "zentrel 0.30.0 (build)", "zentrel\t0.30.0", "zentrel",
                           "zentrel ", "zentrel-desktop 0.30.0", "zentrel 01.2.3"}) {
    EXPECT_FALSE(parse_version_banner(text)) << text;
  }
}

TEST(OldService, InstalledOnlyWithExitZeroAndTheExactLine) {
  // A missing exit code counts as failure, just like a code other than 0.
  const std::tuple<const char*, std::optional<std::int32_t>, bool> cases[] = {
      {"Installed: true\n", 0, true},
      {"Service: zentrel\r\n  Installed:   true  \r\nRunning: false\n", 0, true},
      {"Installed:true", 0, true},
      {"Installed: true\n", 1, false},
      {"Installed: true\n", std::nullopt, false},
      {"Installed: false\n", 0, false},
      {"Installed: True\n", 0, false},
      {"installed: true\n", 0, false},
      {"Installed: true yes\n", 0, false},
      {"", 0, false},
  };
  for (const auto& [out, code, installed] : cases) {
    // The second text reads "Installed: true" in each row. The rows with exit code 0 that expect
    // false therefore also show that only the first text is searched.
    EXPECT_EQ(old_service_installed(CommandOutput{out, "Installed: true", code}), installed)
        << out << " exit " << code.value_or(-999);
  }
}

TEST(LastLines, KeepsTheTail) {
  // A final line feed does not start another line, so the last 2 lines of "a\nb\nc\n" are "b" and
  // "c". An empty line inside the text does count: the last 2 of "a\n\nb\n" are "" and "b". CRLF
  // comes out as a plain line feed.
  const std::tuple<const char*, std::size_t, const char*> cases[] = {
      {"a\nb\nc\n", 2, "b\nc"},  {"a\nb\nc\n", 20, "a\nb\nc"}, {"a\nb\nc", 1, "c"},
      {"a\r\nb\r\n", 5, "a\nb"}, {"a\n\nb\n", 2, "\nb"},       {"", 3, ""},
      {"a\nb\n", 0, ""},
  };
  for (const auto& [text, count, tail] : cases) {
    EXPECT_EQ(last_lines(text, count), tail) << text << " / " << count;
  }
}

TEST(CmdlineMentions, ExactCaseSensitiveSubstring) {
  SidecarPid record{.pid = 1, .exe = "/home/u/.local/share/com.zentrel.desktop/bin/1.0/zentrel"};
  EXPECT_TRUE(cmdline_mentions("/home/u/.local/share/com.zentrel.desktop/bin/1.0/zentrel", record));
  EXPECT_TRUE(
      cmdline_mentions("env /home/u/.local/share/com.zentrel.desktop/bin/1.0/zentrel --x", record));
  EXPECT_FALSE(
      cmdline_mentions("/HOME/u/.local/share/com.zentrel.desktop/bin/1.0/zentrel", record));
  EXPECT_FALSE(cmdline_mentions("/usr/bin/zentrel", record));
  EXPECT_FALSE(cmdline_mentions("", record));
  // An empty string is part of every text, so a record without an exe needs its own refusal or it
  // would match any process.
  EXPECT_FALSE(cmdline_mentions("anything", SidecarPid{.pid = 1, .exe = ""}));
#ifndef _WIN32
  // The path's invalid byte is compared in its replaced form, U+FFFD, the same form that
  // format_pidfile writes.
  EXPECT_TRUE(
      cmdline_mentions("/x\xEF\xBF\xBD/zentrel", SidecarPid{.pid = 1, .exe = "/x\xff/zentrel"}));
#endif
}

}  // namespace
}  // namespace zentrel_desktop_core
