#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/fatal.hpp"
#include "core/controller.hpp"
#include "core/status_records.hpp"
#include "core/update_state.hpp"
#include "core/vocabulary.hpp"
#include "core/web_target.hpp"
#include "framework/app.hpp"
#include "framework/async.hpp"
#include "framework/dialogs.hpp"
#include "framework/tray.hpp"

namespace zentrel_desktop {

using zentrel_desktop_core::DialogText;
using zentrel_desktop_core::Paths;
using zentrel_desktop_core::Phase;
using zentrel_desktop_core::ShutdownFlag;
using zentrel_desktop_core::StatusView;
using zentrel_desktop_core::UpdateStatus;
using zentrel_desktop_core::WebTarget;

// A value behind a mutex that breaks when a holder fails (throws) while it
// holds it; every later attempt to take it is a fatal error naming the lock.
template <class T>
class Locked {
 public:
  Locked(std::string_view broken_message, T value)
      : broken_message_(broken_message), value_(std::move(value)) {}

  // Runs `work` on the value under the lock and returns its result.
  template <class F>
  auto with(F&& work) {
    std::unique_lock lock(mutex_);
    if (broken_) {
      base::fatal(broken_message_);
    }
    try {
      return std::forward<F>(work)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  T get() {
    return with([](const T& value) { return value; });
  }
  void set(T value) {
    with([&](T& stored) { stored = std::move(value); });
  }

 private:
  std::string_view broken_message_;
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

// The same for a reader-writer lock.
template <class T>
class SharedLocked {
 public:
  SharedLocked(std::string_view broken_message, T value)
      : broken_message_(broken_message), value_(std::move(value)) {}

  template <class F>
  auto read(F&& work) {
    std::shared_lock lock(mutex_);
    check();
    try {
      return std::forward<F>(work)(std::as_const(value_));
    } catch (...) {
      broken_.store(true);
      throw;
    }
  }

  void write(T value) {
    std::unique_lock lock(mutex_);
    check();
    value_ = std::move(value);
  }

 private:
  void check() const {
    if (broken_.load()) {
      base::fatal(broken_message_);
    }
  }
  std::string_view broken_message_;
  std::shared_mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

// The backend base URL while the backend is Ready; shared on its own with the
// window's URL hooks.
using NavCell = SharedLocked<std::optional<std::string>>;

// The web UI's colour theme, as the backend UI reports it; memory only.
enum class Theme { Light, Dark };
std::string_view to_string(Theme theme);
std::optional<Theme> parse_theme(std::string_view text);

// The shell's shared user-interface state. Each field has its own lock and
// no code holds two of them at once.
struct UiState {
  UiState();

  std::shared_ptr<NavCell> nav;
  Locked<StatusView> snapshot;
  Locked<std::optional<framework::MenuItem>> tray_status_item;
  Locked<std::optional<UpdateStatus>> update;
  Locked<std::vector<framework::MenuItem>> update_items;
  Locked<std::optional<Theme>> theme;
};

// Values registered as application state.
using SharedUiState = std::shared_ptr<UiState>;
using ControllerSender = base::Sender<zentrel_desktop_core::ControllerCommand>;
using UpdaterSender = base::Sender<zentrel_desktop_core::UpdateEvent>;

// The registered value of type T, or null before its registration.
template <class T>
std::shared_ptr<T> managed(const framework::AppHandle& app) {
  return app.state().get<T>();
}

// Keeps at most one running notification feed task.
class Notifier {
 public:
  explicit Notifier(framework::AppHandle app);

  // Aborts the running feed task, if any, and starts a new one for the target.
  void restart(const std::optional<WebTarget>& target);

 private:
  framework::AppHandle app_;
  Locked<std::optional<framework::TaskHandle>> task_;
};

// The status sink of the controller; lives on the controller thread.
class Bridge final : public zentrel_desktop_core::StatusSink {
 public:
  // Also registers the notification click listener.
  static std::unique_ptr<Bridge> create(framework::AppHandle app, SharedUiState ui_state);

  void publish(const Phase& phase, const std::optional<base::SemVer>& backend_version) override;
  bool confirm(const DialogText& text) override;

 private:
  Bridge(framework::AppHandle app, SharedUiState ui_state);

  framework::AppHandle app_;
  Notifier notifier_;
  SharedUiState ui_state_;
};

// The message dialog for a confirmation text, without a parent window.
framework::MessageDialog build_confirm_dialog(const DialogText& text);

// The root of the local origin, where the built-in status page answers.
base::Url local_page_root();

}  // namespace zentrel_desktop
