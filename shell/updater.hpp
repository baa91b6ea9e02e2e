#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "core/update_state.hpp"
#include "framework/app.hpp"
#include "framework/dialogs.hpp"
#include "framework/updater.hpp"
#include "shell/services.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {

using zentrel_desktop_core::UpdateAction;
using zentrel_desktop_core::UpdateDialog;
using zentrel_desktop_core::UpdateEvent;
using zentrel_desktop_core::UpdateState;

// What the updater thread works with; it owns the context for its life.
struct UpdaterContext {
  framework::AppHandle app;
  SharedUiState ui;
  ShutdownFlag shutdown;
  // Null: no dialog is shown.
  std::shared_ptr<framework::Dialogs> dialogs;
  // Null: every check fails with a text.
  std::shared_ptr<framework::UpdaterFacility> facility;
  // Stops the controller before an installer takes over.
  std::function<void()> stop_controller;
};

// Both ends of the updater's channel.
struct UpdaterChannel {
  UpdaterSender sender;
  base::Receiver<UpdateEvent> receiver;
};

// The wait between wake-ups of the updater thread in the product.
inline constexpr std::chrono::seconds kUpdaterWakeUp{3600};

// The updater's channel in builds that can update themselves; none in others.
std::optional<UpdaterChannel> open_updater_channel();

// Starts the self-update thread on the channel's receiving end; without one
// it only says that the updater is off.
void start_updater(UpdaterContext context, std::optional<base::Receiver<UpdateEvent>> events);

// The updater thread's body: the first automatic check at once, then a
// check at the first wake-up a day after the last one, and every event the
// tray and the page commands send, until the channel closes.
void run_updater_loop(UpdaterContext context, base::Receiver<UpdateEvent> events,
                      std::chrono::steady_clock::duration wake_up);

// Carries out the action and every action that follows from it.
void dispatch_update_action(const UpdaterContext& context, UpdateState& state,
                            std::chrono::system_clock::time_point& last_check, UpdateAction action);

// One check against the update endpoint, as a CheckResult event.
UpdateEvent check_for_update(const UpdaterContext& context);

// The facility's updater with the context's stop_controller as its
// before-exit hook; the error text is fit for display.
base::Result<framework::Updater> build_updater(const UpdaterContext& context);

// Re-checks, downloads, tells `on_downloaded` the version and installs.
// Success without installing when no update is offered any more.
base::Result<void> install_update(const UpdaterContext& context,
                                  const std::function<void(const std::string&)>& on_downloaded);

// The download finished: the state moves on to installing, and says so.
void on_update_downloaded(const UpdaterContext& context, UpdateState& state,
                          const std::string& version);

void show_update_dialog(const UpdaterContext& context, const UpdateDialog& dialog);

// Tells the web UI and the tray's update items, unless shutdown has begun.
void publish_update_state(const UpdaterContext& context, const UpdateState& state);

}  // namespace zentrel_desktop
