#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "core/paths.hpp"
#include "core/sys.hpp"
#include "core/vocabulary.hpp"
#include "core/web_target.hpp"

namespace zentrel_desktop_core {

// Set once by the shell when shutdown begins, never reset. The controller
// only reads it, in the readiness wait.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The controller's waits. The defaults are the product's; tests shorten them.
struct ControllerTimings {
  // How long the run loop waits for a command before it looks at a Ready backend.
  std::chrono::milliseconds command_poll{500};
  // The pause between two readiness probes and between two looks at a
  // stopping process.
  std::chrono::milliseconds poll_step{150};
  // How long a backend gets to end after the stop request before it is killed;
  // also the grace of a stale backend from an earlier run.
  std::chrono::milliseconds stop_grace{3000};
  // One readiness wait; a second one after a configuration change gets as long.
  std::chrono::milliseconds ready_limit{30000};
  // How often the readiness wait looks at the listening table until the
  // backend is seen listening on its port.
  std::chrono::milliseconds listen_poll{5};
};

// The supervisor of the backend process. It lives on the thread "controller"
// and is owned by it alone: other threads reach it only through the command
// channel and hear from it only through the sink.
struct Controller {
  // Receives every phase change and answers confirmations.
  std::unique_ptr<StatusSink> sink;
  // Environment snapshot and command limit of every process and file operation.
  Sys sys;
  Paths paths;
  // Written only by set_phase.
  Phase phase = phase::Starting{StartStep::CheckingBackend};
  ShutdownFlag shutdown = std::make_shared<std::atomic<bool>>(false);
  // From the last successful `--version` check; kept when a later one fails.
  std::optional<base::SemVer> backend_version{};
  // The supervised backend: held from a start that reached Ready (or a trust
  // failure after it) until the next stop. Dropping it leaves the process running.
  std::unique_ptr<ChildProcess> child{};
  Platform platform = kBuildPlatform;
  ControllerTimings timings{};
};

// Handles commands until Shutdown, or until every sender is gone (then the
// backend is left running for the next start to find through its pid file).
void run_controller(Controller controller, base::Receiver<ControllerCommand> commands);

// Stores the phase and publishes it with the backend version.
void set_phase(Controller& controller, Phase phase);

// Stops and forgets the held backend, publishing Starting(Stopping) first;
// does nothing without one.
void stop_backend(Controller& controller);

// Asks the process to end, waits up to the stop grace for it, then kills it.
void stop_child(const Controller& controller, ChildProcess& child);

// Removes sidecar.pid; a failure is logged.
void remove_pidfile(const Controller& controller);

// The last 20 lines of the session log, or empty text.
std::string session_log_tail(const Controller& controller);

// The whole start: stop the held backend, end a stale one, check the
// executable, deal with an old background service, then launch.
void boot(Controller& controller);

// Starts the backend, records its pid, waits until it answers and trusts its
// CA where the platform asks for it.
void launch(Controller& controller);

// The web target of the backend's config.yaml as it is now.
WebTarget load_web_target(const Controller& controller);

// Probes `url` every `poll_step` until the backend answers, exits, the limit
// passes or the shutdown flag is set. The child is asked about first, so a
// backend that has ended is never taken for ready. Where the probe goes to
// 127.0.0.1, nothing is sent before the child itself listens on the port
// (looked at every `listen_poll`), and another listener there ends the wait
// with PortInUse.
ReadyOutcome wait_backend_ready(
    const Sys& sys, const base::Url& url, std::chrono::milliseconds limit, ChildProcess& child,
    const std::atomic<bool>& shutdown,
    std::chrono::milliseconds poll_step = std::chrono::milliseconds(150),
    std::chrono::milliseconds listen_poll = std::chrono::milliseconds(5));

}  // namespace zentrel_desktop_core
