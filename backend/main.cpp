// The stand-in Zentrel backend server. It answers the command lines, serves
// the endpoints and writes the files that Zentrel Desktop relies on; keys
// under `test:` of its config.yaml make it misbehave on purpose for tests.

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "backend/config.hpp"
#include "backend/feed_hub.hpp"
#include "backend/log.hpp"
#include "backend/platform.hpp"
#include "backend/routes.hpp"
#include "backend/tls_server.hpp"

namespace zentrel_backend {
namespace {

constexpr std::string_view kVersion = "0.30.0";

// Absent means not installed.
std::filesystem::path service_state_path(const std::filesystem::path& dir) {
  return dir / "service.state";
}

int print_version(const Config& config) {
  std::string banner = config.test.version_banner.value_or(fmt::format("zentrel {}", kVersion));
  std::fputs((banner + "\n").c_str(), stdout);
  return config.test.version_exit_code.value_or(0);
}

int service_command(const std::filesystem::path& dir, const Config& config, std::string_view verb) {
  std::error_code ec;
  if (verb == "status") {
    bool installed = std::filesystem::exists(service_state_path(dir), ec);
    std::fputs(installed ? "Installed: true\n" : "Installed: false\n", stdout);
    return 0;
  }
  if (verb == "uninstall") {
    if (config.test.uninstall_exit_code && *config.test.uninstall_exit_code != 0) {
      std::fputs("removing the service failed\n", stderr);
      return *config.test.uninstall_exit_code;
    }
    std::filesystem::remove(service_state_path(dir), ec);
    if (ec) {
      std::fprintf(stderr, "cannot remove %s: %s\n", service_state_path(dir).string().c_str(),
                   ec.message().c_str());
      return 1;
    }
    std::fputs("Service removed\n", stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown service command: %.*s\n", static_cast<int>(verb.size()),
               verb.data());
  return 2;
}

[[noreturn]] void exit_now(int code) {
  log_line(fmt::format("exiting with code {}", code));
  std::fflush(stdout);
  std::_Exit(code);
}

// How a stop signal reaches whatever the main thread is doing: the start-up
// delay, or the running server. httplib's stop() does nothing before the
// server runs, so a signal that comes early is held until it does.
class StopControl {
 public:
  // Waits out the delay; false when a stop came meanwhile.
  bool sleep(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
  }
  // Hands over the server the next stop ends; false when a stop already came.
  bool attach(httplib::Server* server, FeedHub* hub, const std::atomic<int>* answering) {
    std::lock_guard lock(mutex_);
    server_ = server;
    hub_ = hub;
    answering_ = answering;
    return !stopping_;
  }
  // Takes the server back; a later stop has nothing to end.
  void listening_ended() {
    std::lock_guard lock(mutex_);
    server_ = nullptr;
    hub_ = nullptr;
    changed_.notify_all();
  }
  // True when it stopped a running server: the requests being answered have
  // been answered and the process may end. Connections that only wait for a
  // next request are not waited for; they close when the process ends, as a
  // real server closes its idle connections when it stops. (The server's own
  // end waits for them until their keep-alive time runs out.)
  bool stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    while (server_ != nullptr && !server_->is_running()) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (server_ == nullptr) {
      return false;
    }
    // Open feed streams hold server threads; they must end first.
    hub_->close();
    server_->stop();
    const auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
    while (answering_->load() > 0 && std::chrono::steady_clock::now() < limit) {
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  // How long a stop waits for the requests being answered.
  static constexpr std::chrono::seconds kAnswerLimit{2};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  httplib::Server* server_ = nullptr;
  FeedHub* hub_ = nullptr;
  const std::atomic<int>* answering_ = nullptr;
};

int serve(const std::filesystem::path& dir, Config config) {
  StopSignals signals(config.test.ignore_sigterm ? Terminate::Ignore : Terminate::Stop);
  StopControl control;
  std::thread waiter([&] {
    if (auto received = signals.wait()) {
      log_line(fmt::format("received signal {}, stopping", *received));
    }
    if (control.stop()) {
      log_line("stopped");
      std::fflush(stdout);
      std::_Exit(0);
    }
  });
  // Ends the waiter however serve() returns.
  struct WaiterEnd {
    std::thread& thread;
    StopControl& control;
    StopSignals& signals;
    ~WaiterEnd() {
      control.listening_ended();
      signals.wake();
      thread.join();
    }
  } waiter_end{waiter, control, signals};

  log_line(fmt::format("zentrel {} starting", kVersion));
  for (int i = 1; i <= config.test.log_lines; ++i) {
    log_line(fmt::format("log line {}", i));
  }
  if (config.test.exit_code && config.test.exit_after.count() == 0) {
    exit_now(*config.test.exit_code);
  }
  if (config.test.startup_delay.count() > 0 && !control.sleep(config.test.startup_delay)) {
    log_line("stopped");
    return 0;
  }
  if (config.test.add_token) {
    if (!store_token(dir, *config.test.add_token)) {
      log_line("error: cannot write the token into config.yaml");
      return 1;
    }
    config.token = config.test.add_token;
    log_line("wrote a new access token into config.yaml");
  }

  std::unique_ptr<httplib::Server> server;
  if (config.tls) {
    server = make_tls_server(config);
    if (!server) {
      return 1;
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }

  FeedHub hub;
  std::atomic<int> answering{0};
  install_routes(*server, config, hub, answering);
  // The library's default lets several servers share a port, which would
  // hide a second backend behind the first.
  server->set_socket_options(&set_listen_options);
  if (!server->bind_to_port(config.host, config.port)) {
    log_line(fmt::format("error: cannot listen on {}:{}", config.host, config.port));
    return 1;
  }
  std::string shown_host =
      config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
  log_line(fmt::format("listening on {}://{}:{}", config.tls ? "https" : "http", shown_host,
                       config.port));

  if (config.test.log_listen_clock) {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    log_line(fmt::format("listening since monotonic {} ns",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
  }
  if (config.test.exit_code) {
    std::thread([code = *config.test.exit_code, after = config.test.exit_after] {
      std::this_thread::sleep_for(after);
      exit_now(code);
    }).detach();
  }

  bool served = !control.attach(server.get(), &hub, &answering) || server->listen_after_bind();
  control.listening_ended();
  log_line("stopped");
  return served ? 0 : 1;
}

int run(int argc, char** argv) {
  auto dir = config_dir();
  if (!dir) {
    std::fputs("zentrel: cannot resolve the configuration directory (set HOME)\n", stderr);
    return 1;
  }
  Config config = load_config(*dir);
  std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--version") {
    return print_version(config);
  }
  if (argc == 3 && first == "service") {
    return service_command(*dir, config, argv[2]);
  }
  if (argc == 1) {
    return serve(*dir, std::move(config));
  }
  std::fputs("usage: zentrel [--version | service status | service uninstall]\n", stderr);
  return 2;
}

}  // namespace
}  // namespace zentrel_backend

int main(int argc, char** argv) { return zentrel_backend::run(argc, argv); }
