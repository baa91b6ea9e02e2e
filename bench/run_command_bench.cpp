// run_command of a program that exits at once, against a bare posix_spawn and
// waitpid of the same program: the ratio is the cost of the command runner
// (two reader threads, the environment, and the 50 ms status poll).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/sys.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

constexpr const char* kTrue = "/bin/true";

void run_command_true(benchmark::State& state) {
  zentrel_desktop_core::Sys sys;
  sys.env = {{.name = "PATH", .value = "/usr/bin:/bin"}};
  for (auto _ : state) {
    auto output = sys.run_command(kTrue, {});
    if (!output.ok() || output->exit_code != 0) {
      state.SkipWithError("run_command failed");
      break;
    }
  }
}

void posix_spawn_true(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kTrue),
                  nullptr};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

BENCHMARK(run_command_true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(posix_spawn_true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
