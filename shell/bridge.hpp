#pragma once

#include <memory>
#include <optional>

#include "base/url.hpp"
#include "core/status_records.hpp"
#include "core/vocabulary.hpp"
#include "framework/app.hpp"
#include "framework/dialogs.hpp"
#include "shell/notifier.hpp"
#include "shell/services.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {

using zentrel_desktop_core::DialogText;
using zentrel_desktop_core::Phase;

// The status sink of the controller; lives on the controller thread.
class Bridge final : public zentrel_desktop_core::StatusSink {
 public:
  // Takes its parts from the record (never the record itself: the controller
  // would keep its own channel open) and registers the notification click
  // listener.
  static std::unique_ptr<Bridge> create(framework::AppHandle app, const Services& services);

  void publish(const Phase& phase, const std::optional<base::SemVer>& backend_version) override;
  bool confirm(const DialogText& text) override;

 private:
  Bridge(framework::AppHandle app, const Services& services);

  framework::AppHandle app_;
  Notifier notifier_;
  SharedUiState ui_state_;
  ShutdownFlag shutdown_;
  std::shared_ptr<framework::Dialogs> dialogs_;
};

// The message dialog for a confirmation text, without a parent window.
framework::MessageDialog build_confirm_dialog(const DialogText& text);

// The root of the local origin, where the built-in status page answers.
base::Url local_page_root();

}  // namespace zentrel_desktop
