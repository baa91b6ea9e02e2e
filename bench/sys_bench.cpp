// The cost of the command runner on the start path: the backend's
// `--version` and `service status` through Sys::run_command, against the same
// two commands started bare (posix_spawn, both pipes drained with poll,
// waitpid), interleaved round by round. The difference is what the runner
// adds to the commands' own run time.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sys.hpp"

// run_bare hands this environment to the child, so the setenv calls in main reach the bare
// commands too.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

namespace fs = std::filesystem;
namespace core = zentrel_desktop_core;
using Clock = std::chrono::steady_clock;

const fs::path kBackend = ZD_BINARY_DIR "/backend/zentrel";
// Each round yields one sample per list, so every median below is taken over 40 values.
constexpr int kRounds = 40;

// One command run bare; false when it could not be run.
bool run_bare(const std::vector<std::string>& args) {
  // These strings own the bytes argv points into, so they must not be changed or moved until
  // posix_spawn has returned.
  std::vector<std::string> text = {kBackend.string()};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 places on 1
  // and 2 stay open across the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    return false;
  }
  // The parent's write ends have to be closed before this drain: with one still open, its pipe
  // would never report end of file and the loop would not finish.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  // Both pipes are emptied side by side, so the child cannot block on a full stderr while the
  // parent waits on stdout.
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (pollfd& p : fds) {
      if (p.fd >= 0 && p.revents != 0) {
        if (::read(p.fd, buffer, sizeof buffer) <= 0) {
          ::close(p.fd);
          // poll skips a negative descriptor, which lets the array keep its size while the other
          // pipe is still open.
          p.fd = -1;
          --open;
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any normal exit counts as a run, whatever its code; only an end by signal gives false.
  return WIFEXITED(status);
}

// Sorts its own copy, so the caller's samples keep their round order. Needs at least one value;
// for an even count it takes the upper middle one, index 20 of 40.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "zd-sys-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  const core::Sys sys = core::Sys::create();
  const std::vector<std::string> version = {"--version"};
  const std::vector<std::string> status = {"service", "status"};

  std::vector<double> bare;
  std::vector<double> runner;
  std::vector<double> extra;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    if (!run_bare(version) || !run_bare(status)) {
      fmt::print(stderr, "the backend could not be run bare\n");
      return 1;
    }
    const double b = ms_since(start);
    start = Clock::now();
    auto v = sys.run_command(kBackend, version);
    auto s = sys.run_command(kBackend, status);
    const double r = ms_since(start);
    // Checked after the clock has stopped. As with run_bare, a nonzero exit code is not looked at.
    if (!v.ok() || !s.ok()) {
      fmt::print(stderr, "run_command failed\n");
      return 1;
    }
    bare.push_back(b);
    runner.push_back(r);
    // The difference is kept per round because its median need not equal the difference of the
    // medians: bare 10, 20, 30 and runner 12, 21, 40 give extras 2, 1, 10 with median 2, while the
    // medians differ by 1.
    extra.push_back(r - b);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fmt::print("--version + service status, {} interleaved rounds (medians)\n", kRounds);
  fmt::print("  bare spawn, drain, wait: {:.2f} ms\n", median(bare));
  fmt::print("  run_command:             {:.2f} ms\n", median(runner));
  fmt::print("  runner's extra cost:     {:.2f} ms (ratio {:.2f})\n", median(extra),
             median(runner) / median(bare));
  return 0;
}
