/*
 * Runs the self-update on one detached thread. An event enters step, which asks the core state
 * machine for the next state and action, publishes the state and dispatches the action; a check or
 * an install ends in a new event that goes back into step, so one event can run through several
 * states before the loop waits again. The state and the time of the last check are locals of
 * run_updater_loop passed by reference, and they need no lock as long as this thread alone touches
 * them. Others see the state through publish_update_state.
 */
#include "shell/updater.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/overloaded.hpp"
#include "framework/app_context.hpp"
#include "framework/async.hpp"
#include "framework/dialogs.hpp"
#include "framework/log.hpp"
#include "shell/big_stack_thread.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;

namespace {

constexpr const char* kTarget = "zentrel_desktop::updater";

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

using SystemClock = std::chrono::system_clock;

// Takes both arguments by value, since the thread is detached and outlives the call that started
// it.
void updater_thread_main(UpdaterContext context, base::Receiver<UpdateEvent> events) {
  set_current_thread_name("updater");
  run_updater_loop(std::move(context), std::move(events), kUpdaterWakeUp);
}

// Feeds the event to the machine, publishes the new state and carries out
// what it asks for.
void step(const UpdaterContext& context, UpdateState& state, SystemClock::time_point& last_check,
          UpdateEvent event) {
  auto next = core::update_transition(state, std::move(event));
  state = std::move(next.state);
  // Publish before dispatching: a check or an install blocks this thread, and the UI would show
  // the old state all that time.
  publish_update_state(context, state);
  dispatch_update_action(context, state, last_check, std::move(next.action));
}

// Empty without a facility, otherwise the running version, for example "0.30.0" shown as
// "(v0.30.0)".
std::string program_version(const UpdaterContext& context) {
  return context.facility ? context.facility->current_version.to_string() : std::string();
}

bool can_update_itself() {
  // Only NSIS builds can update themselves.
  return framework::read_package_kind() == framework::PackageKind::Nsis;
}

}  // namespace

std::optional<UpdaterChannel> open_updater_channel() {
  if (!can_update_itself()) {
    return std::nullopt;
  }
  auto [tx, rx] = base::make_channel<UpdateEvent>();
  return UpdaterChannel{.sender = std::move(tx), .receiver = std::move(rx)};
}

void start_updater(UpdaterContext context, std::optional<base::Receiver<UpdateEvent>> events) {
  if (!events) {
    // The kind that could be updated is always none here.
    framework::log_at(framework::LogLevel::Info, kTarget, "updater disabled: bundle={}, debug={}",
                      "None", kDebugBuild);
    return;
  }
  // The std::thread constructor throws system_error when the system cannot start a thread.
  try {
    std::thread thread(updater_thread_main, std::move(context), std::move(*events));
    thread.detach();
  } catch (const std::system_error& e) {
    base::fatal(std::string("updater thread starts: ") + e.what());
  }
}

void run_updater_loop(UpdaterContext context, base::Receiver<UpdateEvent> events,
                      std::chrono::steady_clock::duration wake_up) {
  UpdateState state = core::update_state::Idle{};
  // Gives the web UI and the menu items a state before the first check, which may take a while.
  publish_update_state(context, state);
  auto last_check = SystemClock::now();
  step(context, state, last_check, core::update_event::Check{.user = false});
  for (;;) {
    // Each pass waits the full wake_up again, so an event restarts the wait. The result holds
    // either an event or the reason why none came.
    auto received = events.recv_timeout(wake_up);
    if (auto* event = std::get_if<UpdateEvent>(&received)) {
      step(context, state, last_check, std::move(*event));
      continue;
    }
    // No sender is left, so no event can come any more; returning ends the thread. The other
    // reason is a timeout, which falls through to the daily check.
    if (std::get<base::RecvError>(received) == base::RecvError::Disconnected) {
      return;
    }
    // Waking up is more frequent than checking: with the product's 3600 seconds, most timeouts
    // find the last check too recent and do nothing.
    if (core::check_due(last_check, SystemClock::now())) {
      step(context, state, last_check, core::update_event::Check{.user = false});
    }
  }
}

// Calls step, which calls this function again with the follow-up action. The recursion ends at an
// action that produces no event, None or Dialog.
void dispatch_update_action(const UpdaterContext& context, UpdateState& state,
                            SystemClock::time_point& last_check, UpdateAction action) {
  std::visit(
      base::overloaded{
          [](core::update_action::None&) {},
          [&](core::update_action::Check&) {
            // Set before the request, so a failed check counts too and is not repeated at the next
            // wake-up. A check the user asked for also puts off the next automatic one.
            last_check = SystemClock::now();
            step(context, state, last_check, check_for_update(context));
          },
          [&](core::update_action::Install&) {
            // The callback runs inside install_update on this same thread, so it may change the
            // state by reference.
            auto installed = install_update(context, [&](const std::string& version) {
              on_update_downloaded(context, state, version);
            });
            // Stays Success also when the new check inside install_update finds nothing to
            // install.
            core::InstallOutcome outcome = core::install_result::Success{};
            if (!installed) {
              outcome = core::install_result::Error{installed.error().text};
            }
            step(context, state, last_check, core::update_event::InstallResult{std::move(outcome)});
          },
          [&](core::update_action::Dialog& dialog) { show_update_dialog(context, dialog.dialog); },
      },
      action);
}

base::Result<framework::Updater> build_updater(const UpdaterContext& context) {
  if (!context.facility) {
    return base::make_error("the updater is not available");
  }
  auto builder = context.facility->builder();
  builder.on_before_exit(context.stop_controller);
  return builder.build();
}

UpdateEvent check_for_update(const UpdaterContext& context) {
  using core::update_event::CheckResult;
  auto updater = build_updater(context);
  if (!updater) {
    return CheckResult{core::check_result::Error{updater.error().text}};
  }
  // The thread waits here until the task is done, which keeps the captured references valid.
  auto found = context.app.runtime().block_on(
      [&](framework::TaskContext& task) { return updater->check(task); });
  if (!found) {
    return CheckResult{core::check_result::Error{found.error().text}};
  }
  // Two layers: the outer result says whether the check worked, the inner optional whether there
  // is an update.
  if (!found->has_value()) {
    return CheckResult{core::check_result::NothingNewer{}};
  }
  return CheckResult{core::check_result::Found{(*found)->version}};
}

base::Result<void> install_update(const UpdaterContext& context,
                                  const std::function<void(const std::string&)>& on_downloaded) {
  ZD_TRY_ASSIGN(auto updater, build_updater(context));
  auto& runtime = context.app.runtime();
  // The Found result carries only a version string, so the update object needed for the download
  // has to be fetched again. The version may therefore differ from the one offered before.
  ZD_TRY_ASSIGN(auto found, runtime.block_on(
                                [&](framework::TaskContext& task) { return updater.check(task); }));
  if (!found.has_value()) {
    return base::ok();
  }
  const framework::Update update = std::move(*found);
  const std::string version = update.version;
  ZD_TRY_ASSIGN(auto bytes, runtime.block_on([&](framework::TaskContext& task) {
    return updater.download(update, task);
  }));
  // Comes after a complete download and before the install, so a failed download never moves the
  // state on to installing.
  on_downloaded(version);
  ZD_TRY(updater.install(update, bytes));
  // Reached when the install succeeded and returned. The controller is stopped before the restart;
  // a failed install has already left through ZD_TRY and does not get here.
  if (context.stop_controller) {
    context.stop_controller();
  }
  context.app.restart();
  return base::ok();
}

void on_update_downloaded(const UpdaterContext& context, UpdateState& state,
                          const std::string& version) {
  // The next action is not dispatched, because install_update goes on to the install by itself
  // once this returns.
  auto next = core::update_transition(state, core::update_event::Downloaded{version});
  state = std::move(next.state);
  publish_update_state(context, state);
}

void show_update_dialog(const UpdaterContext& context, const UpdateDialog& dialog) {
  using Texts = std::pair<std::string, std::string>;
  // std::visit needs a handler for each alternative, all with the same return type, so a new
  // dialog kind does not compile until it has its texts here.
  auto [title, text] = std::visit(
      base::overloaded{
          [&](const core::update_dialog::UpToDate&) {
            return Texts{"Up to date",
                         fmt::format("You're up to date (v{})", program_version(context))};
          },
          [](const core::update_dialog::CheckFailed& failed) {
            return Texts{"Update check failed",
                         fmt::format("Couldn't check for updates: {}", failed.error)};
          },
          [](const core::update_dialog::InstallFailed& failed) {
            return Texts{"Update failed", fmt::format("Update failed: {}", failed.error)};
          },
          [](const core::update_dialog::Available& available) {
            return Texts{"Update available",
                         fmt::format("Zentrel v{} is available. Use the update banner in the "
                                     "Zentrel window to install it.",
                                     available.version)};
          },
      },
      dialog);
  framework::MessageDialog message;
  message.title = std::move(title);
  message.message = std::move(text);
  message.kind = framework::DialogKind::Info;
  if (context.dialogs) {
    // No callback is passed, since these dialogs only inform.
    context.dialogs->show(std::move(message), nullptr);
  }
}

void publish_update_state(const UpdaterContext& context, const UpdateState& state) {
  // Once shutdown has begun, neither the shared state nor the menu items are touched.
  if (context.shutdown->load()) {
    return;
  }
  // The two fields are locked one after the other, never nested, as UiState requires.
  context.ui->update.set(core::to_update_status(state));
  const auto item = core::update_menu_item(state);
  context.ui->update_items.with([&](std::vector<framework::MenuItem>& items) {
    for (const auto& stored : items) {
      (void)stored.set_text(item.text);
      (void)stored.set_enabled(item.enabled);
    }
  });
}

}  // namespace zentrel_desktop
