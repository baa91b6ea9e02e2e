#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "core/controller.hpp"
#include "core/paths.hpp"
#include "core/update_state.hpp"
#include "core/vocabulary.hpp"
#include "framework/app.hpp"
#include "framework/dialogs.hpp"
#include "framework/notification.hpp"
#include "framework/opener.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {

using zentrel_desktop_core::Paths;
using zentrel_desktop_core::ShutdownFlag;

using ControllerSender = base::Sender<zentrel_desktop_core::ControllerCommand>;
using UpdaterSender = base::Sender<zentrel_desktop_core::UpdateEvent>;

// What the shell's hooks work with: built once in setup, before the window,
// the tray and the threads that use it exist. Every pointer is set.
struct Services {
  Paths paths;
  ControllerSender controller;
  // Only builds that can update themselves run the updater.
  std::optional<UpdaterSender> updater;
  SharedUiState ui;
  ShutdownFlag shutdown;
  std::shared_ptr<framework::Opener> opener;
  std::shared_ptr<framework::Dialogs> dialogs;
  std::shared_ptr<framework::Notifications> notifications;

  // Once the shutdown has begun, nothing more is shown.
  bool shutting_down() const { return shutdown->load(); }
};

// Registers the record; setup does this once. The application keeps it until
// its clean-up, after the event loop.
void register_services(const framework::AppHandle& app, Services services);

// The registered record. Its readers are the main thread's hooks (window,
// tray, page commands, notifications), which run only once setup has
// registered it; the threads setup starts are handed their parts instead.
const Services& services(const framework::AppHandle& app);

// Whether setup got as far as registering the record: the exit event comes
// also after a set-up that failed earlier.
bool has_services(const framework::AppHandle& app);

}  // namespace zentrel_desktop
