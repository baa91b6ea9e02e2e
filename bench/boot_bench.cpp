// Time from the stand-in backend listening on its socket to the controller
// publishing Ready, over repeated boots with the product's own timings. The
// backend logs the monotonic clock (the same clock as steady_clock here) the
// moment its socket listens; the sink notes the clock when Ready arrives.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/controller.hpp"
#include "tests/support/helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = zentrel_desktop_core;
using Clock = std::chrono::steady_clock;
using zd_test::free_port;

const fs::path kBackend = ZD_BINARY_DIR "/backend/zentrel";

// Notes when each Ready arrives.
class ReadyClock : public core::StatusSink {
 public:
  // Phases other than Ready and Failed only wake the waiter, whose predicate then sends it back to
  // sleep.
  void publish(const core::Phase& phase, const std::optional<base::SemVer>&) override {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<core::phase::Ready>(phase)) {
      ready_at_.push_back(Clock::now());
    } else if (std::holds_alternative<core::phase::Failed>(phase)) {
      // Never cleared: after one failure, later waits return at once instead of using up their
      // timeout.
      failed_ = true;
    }
    changed_.notify_all();
  }
  // Declines every dialog, so a run never waits for a person.
  bool confirm(const core::DialogText&) override { return false; }

  // The instant of the `n`-th Ready (from 1), or nothing when a start failed.
  std::optional<Clock::time_point> wait_ready(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60),
                      [&] { return failed_ || ready_at_.size() >= n; });
    // The count decides, not the reason for waking, so a timeout and a failure both give nothing,
    // while a Ready that did arrive still counts after a failure.
    if (ready_at_.size() < n) {
      return std::nullopt;
    }
    return ready_at_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> ready_at_;
  bool failed_ = false;
};

// Returns the first matching line, so over repeated boots the caller relies on the session log
// holding only the current boot's line.
std::optional<Clock::time_point> listen_time(const fs::path& session_log) {
  std::ifstream in(session_log);
  const std::string marker = "listening since monotonic ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(marker, 0) == 0) {
      auto ns = std::stoll(line.substr(marker.size()));
      return Clock::time_point(std::chrono::nanoseconds(ns));
    }
  }
  return std::nullopt;
}

void boot_to_ready(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "zd-boot-bench-XXXXXX").string();
  // mkdtemp writes the final name into the buffer it is given, hence the mutable string. The
  // environment is changed before the controller thread exists, because setenv must not run while
  // another thread reads the environment.
  fs::path root = ::mkdtemp(pattern.data());
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  core::Paths paths{.backend_exe = kBackend,
                    .app_data_dir = root / "data",
                    .log_dir = root / "logs",
                    .config_dir = root / "config" / "zentrel"};
  fs::create_directories(paths.config_dir);
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before the controller starts.
  std::ofstream(core::config_path(paths)) << fmt::format(
      "general:\n  web:\n    bind: \"127.0.0.1:{}\"\ntest:\n  log_listen_clock: true\n",
      free_port());

  auto sink = std::make_unique<ReadyClock>();
  // Taken before the move hands ownership to the controller; it is used only in the loop below,
  // before Shutdown is sent.
  ReadyClock* clock = sink.get();
  auto [tx, rx] = base::make_channel<core::ControllerCommand>();
  core::Controller controller{.sink = std::move(sink),
                              .sys = core::Sys::create(),
                              .paths = paths,
                              .platform = core::Platform::Windows};
  std::thread thread(core::run_controller, std::move(controller), std::move(rx));

  std::vector<double> samples;
  std::size_t boots = 0;
  for (auto _ : state) {
    tx.send(core::Boot{});
    // All boots go through the same controller and sink, so pass n waits for the n-th Ready.
    auto ready = clock->wait_ready(++boots);
    auto listening = listen_time(core::session_log_path(paths));
    if (!ready || !listening) {
      state.SkipWithError("the backend did not become ready");
      break;
    }
    std::chrono::duration<double> took = *ready - *listening;
    // Manual time is given in seconds, while the samples are kept in milliseconds: 0.25 s is
    // stored as 250.
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1000.0);
  }

  auto [reply_tx, reply_rx] = base::make_oneshot<std::monostate>();
  tx.send(core::Shutdown{std::move(reply_tx)});
  (void)reply_rx.recv_timeout(std::chrono::seconds(10));
  // The join comes before the removal below, so the controller is no longer using the directory
  // when it is deleted.
  thread.join();
  std::error_code ec;
  fs::remove_all(root, ec);

  // Empty when the first boot already failed; the indexing below needs at least one sample. With
  // all 25, the median is index 12.
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["min_ms"] = samples.front();
    state.counters["max_ms"] = samples.back();
  }
}

}  // namespace

BENCHMARK(boot_to_ready)->Iterations(25)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
