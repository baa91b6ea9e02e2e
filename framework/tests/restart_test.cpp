// Restart ends the event loop and starts the program anew; this test binary
// runs itself as the program that restarts.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "framework/tests/test_app.hpp"

extern char** environ;

namespace framework {
namespace {

// Run only as the child of the test below: the first run restarts, the
// second run (after the exec) records that it came and ends normally.
TEST(Restart, DISABLED_Child) {
  const char* marker = std::getenv("ZD_RESTART_MARKER");
  ASSERT_NE(marker, nullptr);
  const bool restarted = std::getenv("ZD_RESTARTED") != nullptr;
  ::setenv("ZD_RESTARTED", "1", 1);
  AppBuilder builder;
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>restart</p>"}}, {}));
  ASSERT_TRUE(app.ok());
  std::vector<std::string> events;
  const int code = app->run([&](const AppHandle& h, const RunEvent& e) {
    if (std::holds_alternative<run_event::Ready>(e)) {
      if (restarted) {
        h.exit(0);
      } else {
        h.restart();
      }
    } else {
      std::ofstream(marker, std::ios::app) << (restarted ? "second exit\n" : "first exit\n");
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(restarted) << "the first run returned instead of restarting";
}

TEST(Restart, TheProgramStartsAgainAfterTheExitEvent) {
  test_support::TempHome home;
  const auto marker = home.dir() / "marker";
  ::setenv("ZD_RESTART_MARKER", marker.c_str(), 1);
  ::unsetenv("ZD_RESTARTED");
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=Restart.DISABLED_Child"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(marker);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "first exit\nsecond exit\n");
}

}  // namespace
}  // namespace framework
