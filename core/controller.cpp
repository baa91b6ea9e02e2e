// GCC 12 reports the moves of a Shutdown command (an optional sender inside
// the command variant) out of the channel as maybe-uninitialized; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/overloaded.hpp"
#include "core/ca_trust.hpp"
#include "core/controller_platform.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/pidfile.hpp"
#include "core/service_status.hpp"
#include "core/status_text.hpp"
#include "core/unicode_text.hpp"
#include "core/version_banner.hpp"

namespace zentrel_desktop_core {
namespace {

constexpr std::string_view kTarget = "zentrel_desktop_core::controller";
constexpr std::size_t kLogTailLines = 20;
constexpr std::string_view kUninstallCommand = "service uninstall";
constexpr std::string_view kNoHomeDetail = "cannot determine the user's home directory";
// Bounds of the files others may put in place: a pid file holds two short
// lines; config.yaml and the CA certificate are small text files.
constexpr std::uint64_t kPidfileLimit = 4 * 1024;
constexpr std::uint64_t kConfigLimit = 4 * 1024 * 1024;
constexpr std::uint64_t kCaFileLimit = 4 * 1024 * 1024;

void publish_failed(Controller& controller, FailReason reason) {
  set_phase(controller, phase::Failed{std::move(reason)});
}

void publish_step(Controller& controller, StartStep step) {
  set_phase(controller, phase::Starting{step});
}

bool is_starting(const Phase& phase) { return std::holds_alternative<phase::Starting>(phase); }

// The path as the user should read it.
std::string path_text(const std::filesystem::path& path) {
  auto utf8 = path.u8string();
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

bool shutting_down(const Controller& controller) { return controller.shutdown->load(); }

// The folder that holds every version folder of this program's backend.
std::filesystem::path backend_root(const Paths& paths) {
  return paths.backend_exe.parent_path().parent_path();
}

// Whether process `record.pid` runs the executable the pid file names, and
// that executable is one of this program's own backends. Both the record and
// the system's answer are compared as the file system resolves them, so a
// link cannot lead the judgement outside the backend folder.
bool runs_own_backend(const Controller& controller, const SidecarPid& record) {
  const std::filesystem::path& exe = record.exe;
  if (!exe.is_absolute()) {
    return false;
  }
  for (const auto& part : exe) {
    if (part == "." || part == "..") {
      return false;
    }
  }
  std::error_code ec;
  const std::filesystem::path root =
      std::filesystem::weakly_canonical(backend_root(controller.paths), ec);
  if (ec || !root.is_absolute()) {
    return false;
  }
  const std::filesystem::path recorded = std::filesystem::weakly_canonical(exe, ec);
  if (ec) {
    return false;
  }
  // Strictly inside: the root's components, then at least one more.
  auto [root_end, recorded_at] =
      std::mismatch(root.begin(), root.end(), recorded.begin(), recorded.end());
  if (root_end != root.end() || recorded_at == recorded.end()) {
    return false;
  }
  auto running = controller.sys.process_executable(record.pid);
  if (!running) {
    return false;
  }
  const std::filesystem::path actual = std::filesystem::weakly_canonical(*running, ec);
  return !ec && actual == recorded;
}

// Ends a backend that an earlier run of the shell left behind, found through
// its pid file. The pid is trusted only while that process still runs the
// recorded executable, and only when that is one of our own backends: pids
// are reused, and the file may have been written by someone else.
void clear_stale_backend(Controller& controller) {
  const Sys& sys = controller.sys;
  auto pidfile = pidfile_path(controller.paths);
  auto text = sys.read_optional(pidfile, kPidfileLimit);
  // An unreadable file is left alone for a later start to retry.
  if (!text.ok()) {
    log_warn(kTarget, "failed to read pidfile: {}", text.error().text);
    return;
  }
  if (!text->has_value()) {
    return;
  }
  if (auto record = parse_pidfile(**text); record && runs_own_backend(controller, *record)) {
    sys.kill_process(record->pid, Force::No);
    auto deadline = sys.now() + controller.timings.stop_grace;
    while (runs_own_backend(controller, *record) && sys.now() < deadline) {
      sys.sleep(controller.timings.poll_step);
    }
    if (runs_own_backend(controller, *record)) {
      sys.kill_process(record->pid, Force::Yes);
    }
  }
  if (auto removed = sys.remove_if_exists(pidfile); !removed.ok()) {
    log_warn(kTarget, "failed to remove stale pidfile: {}", removed.error().text);
  }
}

// Runs `service status` and, when the old service is installed and the user
// agrees, `service uninstall`. False when the start must stop here (the
// outcome is published).
bool deal_with_old_service(Controller& controller) {
  const auto& exe = controller.paths.backend_exe;
  auto status = controller.sys.run_command(exe, {"service", "status"}, *controller.shutdown);
  if (!status.ok() && shutting_down(controller)) {
    return false;
  }
  bool installed = status.ok() && old_service_installed(*status);
  publish_step(controller, StartStep::LookingForService);
  if (!installed) {
    return true;
  }
  if (!controller.sink->confirm(old_service_dialog_text())) {
    publish_failed(controller, fail::OldServiceInstalled{});
    return false;
  }
  publish_step(controller, StartStep::RemovingService);
  auto removal = controller.sys.run_command(exe, {"service", "uninstall"}, *controller.shutdown);
  if (!removal.ok() && shutting_down(controller)) {
    return false;
  }
  if (!removal.ok()) {
    publish_failed(controller, fail::ServiceCommandFailed{.command = std::string(kUninstallCommand),
                                                          .output = removal.error().text});
    return false;
  }
  if (removal->exit_code != 0) {
    publish_failed(controller, fail::ServiceCommandFailed{.command = std::string(kUninstallCommand),
                                                          .output = combined_output(*removal)});
    return false;
  }
  return true;
}

// Makes the user's store trust the backend's CA, then publishes Ready; any
// failure publishes CertificateNotTrusted and leaves the backend held.
void trust_backend_ca(Controller& controller, const WebTarget& target) {
  auto not_trusted = [&](std::string detail) {
    publish_failed(controller, fail::CertificateNotTrusted{.detail = std::move(detail)});
  };
  auto home = user_home_dir();
  if (!home) {
    not_trusted(std::string(kNoHomeDetail));
    return;
  }
  auto choice = login_keychain(controller.platform, *home);
  if (!choice) {
    set_phase(controller, phase::Ready{target});
    return;
  }
  auto ca_path = ca_cert_path();
  if (!ca_path) {
    not_trusted("cannot resolve the Zentrel CA certificate path");
    return;
  }
  auto text = controller.sys.read_optional(*ca_path, kCaFileLimit);
  if (!text.ok()) {
    log_warn(kTarget, "failed to read the CA certificate: {}", text.error().text);
    not_trusted(fmt::format("{}: {}", path_text(*ca_path), text.error().text));
    return;
  }
  if (!text->has_value()) {
    not_trusted(fmt::format("{} not found", path_text(*ca_path)));
    return;
  }
  auto ca = parse_ca_pem(*ca_path, **text);
  if (!ca.ok()) {
    not_trusted(ca.error().text);
    return;
  }
  const auto& keychain = choice->keychain;
  auto check = trust_check_command(keychain, *ca);
  auto checked = controller.sys.run_command(check.program, check.args, *controller.shutdown);
  if (shutting_down(controller)) {
    return;
  }
  if (checked.ok() && is_trusted(keychain, *ca, *checked)) {
    set_phase(controller, phase::Ready{target});
    return;
  }
  publish_step(controller, StartStep::ApproveCertificate);
  auto add = trust_add_command(keychain, ca->path);
  auto added = controller.sys.run_command(add.program, add.args, *controller.shutdown);
  if (!added.ok() && shutting_down(controller)) {
    return;
  }
  if (!added.ok()) {
    not_trusted(fmt::format("$ {}\n{}", to_string(add), added.error().text));
    return;
  }
  if (added->exit_code != 0) {
    not_trusted(fmt::format("$ {}\n{}", to_string(add), trim_white_space(combined_output(*added))));
    return;
  }
  set_phase(controller, phase::Ready{target});
}

// Where the probe of `url` connects: the https probe always goes to
// 127.0.0.1, the http one to the URL's host.
std::uint16_t probe_port(const base::Url& url) {
  return url.port_or_default().value_or(url.scheme() == "https" ? 443 : 80);
}

// Whether the listening table tells who the probe of `url` reaches: it is
// read for connections to 127.0.0.1, which every loopback or unspecified
// bind address is reached at.
bool holder_is_checked(const base::Url& url) {
  return url.scheme() == "https" || url.hostname() == "127.0.0.1";
}

// The run loop's look at a Ready backend between commands.
void watch_ready_backend(Controller& controller) {
  if (!std::holds_alternative<phase::Ready>(controller.phase) || !controller.child) {
    return;
  }
  auto status = controller.child->try_wait();
  if (!status.ok()) {
    return;
  }
  const auto* exited = std::get_if<ExitedWith>(&*status);
  if (exited == nullptr) {
    return;
  }
  auto exit_code = exited->exit_code;
  std::string tail = session_log_tail(controller);
  controller.child.reset();
  remove_pidfile(controller);
  publish_failed(controller,
                 fail::StoppedUnexpectedly{.log_tail = std::move(tail), .exit_code = exit_code});
}

}  // namespace

void run_controller(Controller controller, base::Receiver<ControllerCommand> commands) {
  for (;;) {
    auto received = commands.recv_timeout(controller.timings.command_poll);
    if (const auto* error = std::get_if<base::RecvError>(&received)) {
      if (*error == base::RecvError::Disconnected) {
        return;
      }
      watch_ready_backend(controller);
      continue;
    }
    bool done = std::visit(base::overloaded{
                               [&](Boot&) {
                                 boot(controller);
                                 return false;
                               },
                               [&](Restart&) {
                                 if (!is_starting(controller.phase)) {
                                   boot(controller);
                                 }
                                 return false;
                               },
                               [&](Shutdown& shutdown) {
                                 stop_backend(controller);
                                 // The waiter may have given up; nothing to do then.
                                 (void)shutdown.reply.send(std::monostate{});
                                 return true;
                               },
                           },
                           std::get<ControllerCommand>(received));
    if (done) {
      return;
    }
  }
}

void set_phase(Controller& controller, Phase phase) {
  controller.phase = std::move(phase);
  controller.sink->publish(controller.phase, controller.backend_version);
}

void stop_backend(Controller& controller) {
  std::unique_ptr<ChildProcess> child = std::move(controller.child);
  if (!child) {
    return;
  }
  publish_step(controller, StartStep::Stopping);
  stop_child(controller, *child);
  remove_pidfile(controller);
}

void stop_child(const Controller& controller, ChildProcess& child) {
  const Sys& sys = controller.sys;
  child.request_stop();
  auto deadline = sys.now() + controller.timings.stop_grace;
  for (;;) {
    auto status = child.try_wait();
    if (status.ok() && std::holds_alternative<ExitedWith>(*status)) {
      return;
    }
    if (sys.now() >= deadline) {
      break;
    }
    sys.sleep(controller.timings.poll_step);
  }
  child.kill();
  (void)child.try_wait();
}

void remove_pidfile(const Controller& controller) {
  if (auto removed = controller.sys.remove_if_exists(pidfile_path(controller.paths));
      !removed.ok()) {
    log_warn(kTarget, "failed to remove pidfile: {}", removed.error().text);
  }
}

std::string session_log_tail(const Controller& controller) {
  auto text = controller.sys.read_optional(session_log_path(controller.paths));
  if (!text.ok()) {
    log_warn(kTarget, "failed to read session log: {}", text.error().text);
    return {};
  }
  if (!text->has_value()) {
    return {};
  }
  return last_lines(**text, kLogTailLines);
}

void boot(Controller& controller) {
  stop_backend(controller);
  clear_stale_backend(controller);
  publish_step(controller, StartStep::CheckingBackend);

  const auto& exe = controller.paths.backend_exe;
  auto version = controller.sys.run_command(exe, {"--version"}, *controller.shutdown);
  // Shutdown ended the command: the start ends here, quietly.
  if (!version.ok() && shutting_down(controller)) {
    return;
  }
  if (!version.ok()) {
    if (version.error().kind == base::ErrorKind::NotFound) {
      publish_failed(controller, fail::BackendMissing{.path = exe});
    } else {
      publish_failed(controller, fail::FailedToRun{});
    }
    return;
  }
  auto banner = version->exit_code == 0 ? parse_version_banner(version->stdout_text) : std::nullopt;
  if (!banner) {
    publish_failed(controller, fail::FailedToRun{});
    return;
  }
  controller.backend_version = std::move(banner);

  if (controller.platform != Platform::Windows && !deal_with_old_service(controller)) {
    return;
  }
  launch(controller);
}

WebTarget load_web_target(const Controller& controller) {
  auto text = controller.sys.read_optional(config_path(controller.paths), kConfigLimit);
  if (!text.ok()) {
    log_warn(kTarget, "failed to read config.yaml: {}", text.error().text);
    return WebTarget::load(std::nullopt);
  }
  return WebTarget::load(*text);
}

void launch(Controller& controller) {
  WebTarget target = load_web_target(controller);
  publish_step(controller, StartStep::StartingBackend);

  // The access token goes only to the backend we start: a port that someone
  // else already listens on ends the start before anything is sent there.
  const base::Url probe_url = commands_url(target);
  if (holder_is_checked(probe_url) &&
      controller.sys.listening_holder(probe_port(probe_url), 0) != PortHolder::Nobody) {
    publish_failed(controller, fail::PortInUse{.port = probe_port(probe_url)});
    return;
  }

  auto spawned = controller.sys.spawn_sidecar(SidecarSpec{
      .program = controller.paths.backend_exe,
      .args = {},
      .env = sidecar_env(current_environment_text()),
      .log_path = session_log_path(controller.paths),
  });
  if (!spawned.ok()) {
    publish_failed(controller, fail::FailedToRun{});
    return;
  }
  std::unique_ptr<ChildProcess> child = std::move(spawned).value();

  auto record = format_pidfile(SidecarPid{.pid = child->id(), .exe = controller.paths.backend_exe});
  if (auto written = controller.sys.write_atomic(pidfile_path(controller.paths), record);
      !written.ok()) {
    log_warn(kTarget, "failed to write pidfile: {}", written.error().text);
  }
  publish_step(controller, StartStep::WaitingForReady);

  const auto& timings = controller.timings;
  auto wait = [&](const WebTarget& t) {
    return wait_backend_ready(controller.sys, commands_url(t), timings.ready_limit, *child,
                              *controller.shutdown, timings.poll_step, timings.listen_poll);
  };
  ReadyOutcome outcome = wait(target);
  // The backend may write its settings (a fresh token, say) while it starts:
  // look once more, and wait against the new values when they changed.
  if (std::holds_alternative<ready::Ready>(outcome) ||
      std::holds_alternative<ready::Unauthorized>(outcome)) {
    WebTarget fresh = load_web_target(controller);
    if (!(fresh == target)) {
      target = std::move(fresh);
      outcome = wait(target);
    }
  }

  auto give_up = [&] {
    stop_child(controller, *child);
    remove_pidfile(controller);
    child.reset();
  };
  std::visit(
      base::overloaded{
          [&](const ready::Ready&) {
            controller.child = std::move(child);
            if (target.tls && controller.platform != Platform::Other) {
              trust_backend_ca(controller, target);
            } else {
              set_phase(controller, phase::Ready{target});
            }
          },
          [&](const ready::Exited& exited) {
            std::string tail = session_log_tail(controller);
            remove_pidfile(controller);
            child.reset();
            publish_failed(controller, fail::StoppedUnexpectedly{.log_tail = std::move(tail),
                                                                 .exit_code = exited.exit_code});
          },
          [&](const ready::TimedOut&) {
            give_up();
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.ready_limit);
            publish_failed(controller, fail::StartTimeout{
                                           .seconds = static_cast<std::uint64_t>(seconds.count())});
          },
          [&](const ready::Unauthorized&) {
            give_up();
            publish_failed(controller, fail::TokenRejected{});
          },
          [&](const ready::Cancelled&) { give_up(); },
          [&](const ready::PortInUse&) {
            give_up();
            publish_failed(controller, fail::PortInUse{.port = probe_port(commands_url(target))});
          },
      },
      outcome);
}

ReadyOutcome wait_backend_ready(const Sys& sys, const base::Url& url,
                                std::chrono::milliseconds limit, ChildProcess& child,
                                const std::atomic<bool>& shutdown,
                                std::chrono::milliseconds poll_step,
                                std::chrono::milliseconds listen_poll) {
  auto start = sys.now();
  if (shutdown.load()) {
    return ready::Cancelled{};
  }
  auto exited = [&]() -> std::optional<ready::Exited> {
    if (auto status = child.try_wait(); status.ok()) {
      if (const auto* ended = std::get_if<ExitedWith>(&*status)) {
        return ready::Exited{.exit_code = ended->exit_code};
      }
    }
    return std::nullopt;
  };
  const bool check_holder = holder_is_checked(url);
  const std::uint16_t port = probe_port(url);
  for (;;) {
    // The process comes first: when it has ended, whatever answers on its
    // port is some other program.
    if (auto ended = exited()) {
      return *ended;
    }
    // Nothing that carries the token is sent before the child itself is
    // seen listening; until then the table is looked at every listen_poll,
    // so that the first probe follows the child's listen closely.
    auto pause = poll_step;
    const PortHolder holder =
        check_holder ? sys.listening_holder(port, child.id()) : PortHolder::Process;
    if (holder == PortHolder::Other) {
      // A child that ended between the two looks took its socket with it.
      if (auto ended = exited()) {
        return *ended;
      }
      return ready::PortInUse{};
    }
    if (holder == PortHolder::Nobody) {
      pause = listen_poll;
    } else {
      // PortHolder::Unnamed: the system names no owner (Wine). The port was
      // free when the backend was started, so whoever took it since then is
      // taken to be the backend.
      bool ready = false;
      bool rejected = false;
      std::visit(base::overloaded{
                     [&](const probe_result::Status& s) {
                       ready = s.code == 200;
                       rejected = s.code == 401 || s.code == 403;
                     },
                     [&](const probe_result::Listening&) { ready = true; },
                     [&](const probe_result::Unreachable&) {},
                 },
                 sys.probe(url));
      if (ready) {
        return ready::Ready{};
      }
      if (rejected) {
        return ready::Unauthorized{};
      }
    }
    if (sys.now() - start >= limit) {
      return ready::TimedOut{};
    }
    sys.sleep(pause);
    if (shutdown.load()) {
      return ready::Cancelled{};
    }
  }
}

}  // namespace zentrel_desktop_core
