// The single-instance guard with two real processes: this test binary runs
// itself as the second start.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "framework/single_instance.hpp"
#include "framework/tests/test_app.hpp"

extern char** environ;

namespace framework {
namespace {

struct Handed {
  std::vector<std::string> args;
  std::string cwd;
};

// The second start, run only as the child of the test below.
TEST(SingleInstance, DISABLED_SecondStart) {
  AppBuilder builder;
  builder.plugin(single_instance_plugin({}));
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>second</p>"}}, {}));
  ADD_FAILURE() << "the second start was built: " << (app.ok() ? "ok" : app.error().text);
}

int run_second_start(const std::filesystem::path& cwd) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SingleInstance.DISABLED_SecondStart",
                                   "--open=convo"};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstanceBus : public ::testing::TestWithParam<bool> {};

TEST_P(SingleInstanceBus, ASecondStartHandsOverItsArgumentsAndEndsWithZero) {
  test_support::TempHome home;
  if (!GetParam()) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  auto [tx, rx] = base::make_channel<Handed>();
  AppBuilder builder;
  builder.plugin(
      single_instance_plugin([tx = tx](const AppHandle& app, const std::vector<std::string>& args,
                                       const std::string& cwd) {
        EXPECT_TRUE(app.on_main_thread());
        tx.send(Handed{args, cwd});
      }));
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>first</p>"}}, {}));
  ASSERT_TRUE(app.ok()) << app.error().text;
  test_support::run_with(*app, [&, &rx = rx](const AppHandle&) {
    EXPECT_EQ(run_second_start(home.dir()), 0);
    auto got = rx.recv_timeout(std::chrono::seconds(30));
    ASSERT_EQ(got.index(), 0u) << "nothing was handed over";
    const auto& handed = std::get<0>(got);
    ASSERT_FALSE(handed.args.empty());
    EXPECT_EQ(handed.args.back(), "--open=convo");
    EXPECT_EQ(std::filesystem::path(handed.cwd), home.dir());
  });
  // The guard is released at exit: the next start is a first start again.
  AppBuilder again;
  again.plugin(single_instance_plugin({}));
  EXPECT_TRUE(again.build(test_support::test_settings({{"/index.html", "<p>again</p>"}}, {})).ok());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSessionBus, SingleInstanceBus, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithBus" : "WithoutBus";
                         });

// A later start with some of its environment changed: the test binary runs
// the given disabled test as its own child. Gives the child's exit status.
int run_start_with(const std::string& test, const std::map<std::string, std::string>& changed) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (changed.count(entry.substr(0, entry.find('='))) == 0) {
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : changed) {
    env.push_back(name + "=" + value);
  }
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SingleInstanceFolders." + test};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run only as a child of the tests below: a start over another data folder
// is a first start of its own.
TEST(SingleInstanceFolders, DISABLED_FirstStartOfItsOwn) {
  AppBuilder builder;
  builder.plugin(single_instance_plugin({}));
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>own</p>"}}, {}));
  EXPECT_TRUE(app.ok()) << app.error().text;
}

// Run only as a child of the tests below: a start that must hand over.
TEST(SingleInstanceFolders, DISABLED_SecondStart) {
  AppBuilder builder;
  builder.plugin(single_instance_plugin({}));
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>second</p>"}}, {}));
  ADD_FAILURE() << "the second start was built: " << (app.ok() ? "ok" : app.error().text);
}

// The lock guards the data folder: a start over the same data folder hands
// over whatever its runtime folder; a start over another data folder runs on
// its own even in the same runtime folder.
TEST(SingleInstanceFolders, TheDataFolderDecidesWhichStartIsTheSecond) {
  test_support::TempHome home;
  auto [tx, rx] = base::make_channel<Handed>();
  AppBuilder builder;
  builder.plugin(single_instance_plugin([tx = tx](const AppHandle& /*app*/,
                                                  const std::vector<std::string>& args,
                                                  const std::string& cwd) {
    tx.send(Handed{args, cwd});
  }));
  auto app = builder.build(test_support::test_settings({{"/index.html", "<p>first</p>"}}, {}));
  ASSERT_TRUE(app.ok()) << app.error().text;
  const auto other_runtime = home.dir() / "other-runtime";
  std::filesystem::create_directories(other_runtime);
  std::filesystem::permissions(other_runtime, std::filesystem::perms::owner_all);
  test_support::run_with(*app, [&, &rx = rx](const AppHandle&) {
    EXPECT_EQ(run_start_with("DISABLED_SecondStart", {{"XDG_RUNTIME_DIR", other_runtime}}), 0);
    EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(30)).index(), 0u) << "nothing was handed over";

    EXPECT_EQ(run_start_with("DISABLED_FirstStartOfItsOwn",
                             {{"XDG_DATA_HOME", home.dir() / "other-data"}}),
              0);
    EXPECT_NE(rx.recv_timeout(std::chrono::seconds(2)).index(), 0u)
        << "a start over another data folder handed over";
  });
  // The lock file sits in the data folder it guards.
  EXPECT_TRUE(
      std::filesystem::exists(home.dir() / "data" / "com.example.zdfwtest" / "instance.lock"));
}

}  // namespace
}  // namespace framework
