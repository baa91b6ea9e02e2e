#pragma once

#include <memory>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "core/controller.hpp"
#include "framework/app.hpp"
#include "framework/app_context.hpp"
#include "shell/services.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {

// Makes the program's own data, log and cache folders ready and private
// before anything touches them. A start that cannot ends here: the reason,
// which names the folder, goes to standard error and, when a display is
// there, into a dialog, and the process ends with status 1.
void prepare_folders_or_exit(const framework::AppConfig& config);

// Wires the system together once the event loop is ready.
base::Result<void> setup_app(const framework::AppHandle& app, const SharedUiState& ui_state);

// Acts on the exit event only: runs the shutdown handshake.
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

// Stops the controller (and with it the backend) once: the first call sets
// the flag; later calls return at once. Waits at most 6 s for the
// controller's answer. Any thread.
void shutdown_controller(const ControllerSender& controller, std::atomic<bool>& shutdown);

// Body of the thread "controller".
void controller_thread_main(zentrel_desktop_core::Controller controller,
                            base::Receiver<zentrel_desktop_core::ControllerCommand> commands);

// The core's log records go to the framework's logging facility.
void route_core_log();

// Registers the plug-ins in their order, the command handler and the set-up hook.
framework::AppBuilder make_builder(const SharedUiState& ui_state);

}  // namespace zentrel_desktop
