/*
 * Brings the desktop program up and takes its controller down again. The builder registers
 * plug-ins and a set-up hook; that hook finds the folders, starts unpacking the backend, registers
 * the shared services record, creates window and tray, starts the updater and finally hands the
 * controller to a detached thread. Commands reach that thread through one channel, whose sender is
 * shared by the services record and the updater. One atomic flag, shared by the same parties and
 * the controller, makes the shutdown handshake run once.
 */
#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/ascii.hpp"
#include "base/fatal.hpp"
#include "core/install.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/sys.hpp"
#include "framework/dialogs.hpp"
#include "framework/log.hpp"
#include "framework/notification.hpp"
#include "framework/opener.hpp"
#include "framework/single_instance.hpp"
#include "framework/updater.hpp"
#include "framework/window_state.hpp"
#include "shell/backend_blob.hpp"
#include "shell/big_stack_thread.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/context.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"

namespace zentrel_desktop {

namespace core = zentrel_desktop_core;
using framework::LogLevel;

namespace {

constexpr const char* kTarget = "zentrel_desktop";
// The warning in shutdown_controller prints this count followed by "s", so the unit has to stay
// seconds.
constexpr std::chrono::seconds kShutdownReplyLimit{6};

// The debug form of an optional environment value: None, or Some("…") with
// backslashes and double quotes escaped.
std::string debug_env(const char* value) {
  if (value == nullptr) {
    return "None";
  }
  // A variable that is set but empty prints as Some(""), which keeps it apart from an unset one. A
  // value of a\b comes out as Some("a\\b").
  std::string out = "Some(\"";
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '"') {
      out += '\\';
    }
    out += *p;
  }
  out += "\")";
  return out;
}

framework::LogLevel to_framework(core::LogLevel level) {
  switch (level) {
    case core::LogLevel::Error:
      return LogLevel::Error;
    case core::LogLevel::Warn:
      return LogLevel::Warn;
    case core::LogLevel::Info:
      return LogLevel::Info;
    case core::LogLevel::Debug:
      return LogLevel::Debug;
  }
  // Only a value outside the enumerators gets here; it is logged as Info and not lost.
  return LogLevel::Info;
}

// A failed unpack is logged and not returned, so set-up carries on and the window still appears.
// Other versions are removed in either case, and the outcome of that is ignored.
void install_backend(const std::filesystem::path& backend_exe) {
  if (auto unpacked = unpack_backend(backend_exe); !unpacked) {
    framework::log_at(LogLevel::Error, kTarget, "could not unpack the Zentrel backend to {}: {}",
                      backend_exe.string(), unpacked.error().text);
  }
  (void)core::remove_stale_versions(backend_exe);
}

// Unpacks the backend if it is missing and removes other versions, on a
// thread of its own; on this thread when none can be started.
std::jthread start_install(const std::filesystem::path& backend_exe) {
  try {
    // The path is copied into the thread: the thread is later moved to the controller thread and
    // can outlive setup_app, which owns the original.
    return std::jthread([backend_exe] {
      set_current_thread_name("install");
      install_backend(backend_exe);
    });
  } catch (const std::system_error&) {
    // The work is finished when this returns. The empty jthread handed back is not joinable, which
    // the controller thread checks before it joins.
    install_backend(backend_exe);
    return {};
  }
}

// A facility a plug-in of make_builder registers; its absence is a broken
// invariant.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> facility, std::string_view broken_message) {
  if (!facility) {
    base::fatal(broken_message);
  }
  return facility;
}

// "could not …" as the first words of a sentence.
std::string sentence(std::string text) {
  // front() on an empty string is undefined, hence the test. "could not open x" becomes "Could not
  // open x."; empty text becomes a lone full stop.
  if (!text.empty()) {
    text.front() = base::ascii_upper(text.front());
  }
  return text + ".";
}

}  // namespace

void prepare_folders_or_exit(const framework::AppConfig& config) {
  auto folders = framework::user_folders(config.identifier);
  // Failing to find the folders and failing to prepare them end in the same report below.
  base::Result<void> ready =
      folders.ok() ? framework::prepare_private_folders(*folders) : folders.error();
  if (ready.ok()) {
    return;
  }
  const std::string& reason = ready.error().text;
  // Standard error is written and flushed before the dialog is tried, so the reason is out even if
  // no dialog can appear or it stays open for long.
  std::fprintf(stderr,
               "zentrel-desktop: cannot start: %s\n",  // NOLINT(cppcoreguidelines-pro-type-vararg)
               reason.c_str());
  std::fflush(stderr);
  framework::MessageDialog dialog;
  dialog.title = config.product_name;
  dialog.message = config.product_name + " cannot start";
  dialog.kind = framework::DialogKind::Error;
  framework::show_start_error(dialog, sentence(reason));
  std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

void route_core_log() {
  core::set_log_sink([](core::LogLevel level, std::string_view target, std::string_view message) {
    const LogLevel mapped = to_framework(level);
    // The test uses the mapped level, so the framework's own threshold also governs the core's
    // records.
    if (framework::log_enabled(mapped)) {
      framework::log_record(mapped, target, message);
    }
  });
}

// The order matters. The services record has to be registered before it is read back for the
// updater and the bridge, and the controller thread starts last, once window and tray exist. An
// error on the way returns early and no controller is started.
base::Result<void> setup_app(const framework::AppHandle& app, const SharedUiState& ui_state) {
  framework::log_at(LogLevel::Info, kTarget, "fontconfig: FONTCONFIG_FILE={}",
                    debug_env(std::getenv("FONTCONFIG_FILE")));

  ZD_TRY_ASSIGN(auto local_data, app.app_local_data_dir());
  const std::filesystem::path backend_exe =
      core::backend_exe_path(local_data / "bin", BACKEND_VERSION_DIR);
  // A first start decompresses tens of megabytes; that runs beside the rest
  // of the set-up, so that the window and its status page are not held back.
  // The controller thread waits for it before its first boot; a set-up that
  // ends with an error waits for it as the thread goes out of scope.
  std::jthread installing = start_install(backend_exe);

  ZD_TRY_ASSIGN(auto app_data, app.app_data_dir());
  ZD_TRY_ASSIGN(auto log_dir, app.app_log_dir());
  auto config_dir = core::backend_config_dir();
  if (!config_dir) {
    return base::make_error("no zentrel config dir", base::ErrorKind::NotFound);
  }
  const Paths paths{.backend_exe = backend_exe,
                    .app_data_dir = app_data,
                    .log_dir = log_dir,
                    .config_dir = *config_dir};

  auto [tx, rx] = base::make_channel<core::ControllerCommand>();
  // Shared by the services record, the updater's stop callback and the controller, so that
  // whichever side starts the shutdown first is seen by the others.
  ShutdownFlag shutdown = std::make_shared<std::atomic<bool>>(false);
  // Without a channel the services record gets no updater sender and start_updater gets no
  // receiver; set-up goes on regardless.
  auto updater = open_updater_channel();
  register_services(
      app, Services{
               .paths = paths,
               .controller = tx,
               .updater = updater ? std::optional(updater->sender) : std::nullopt,
               .ui = ui_state,
               .shutdown = shutdown,
               .opener = required(framework::opener(app), "opener facility registered"),
               .dialogs = required(framework::dialogs(app), "dialog facility registered"),
               .notifications =
                   required(framework::notifications(app), "notification facility registered"),
           });
  const Services& registered = services(app);

  ZD_TRY(create_main_window(app, ui_state->nav));
  ZD_TRY(build_tray(app, ui_state));
  start_updater(
      UpdaterContext{
          .app = app,
          .ui = ui_state,
          .shutdown = shutdown,
          .dialogs = registered.dialogs,
          .facility = framework::updater_facility(app),
          // The controller's parts only: the updater thread ends when its own
          // channel closes, so it must not hold the record with its sender.
          .stop_controller = [controller = tx,
                              shutdown] { shutdown_controller(controller, *shutdown); },
      },
      updater ? std::optional(std::move(updater->receiver)) : std::nullopt);

  std::unique_ptr<Bridge> bridge = Bridge::create(app, registered);
  core::Sys sys = core::Sys::create();
  // Built here in its first phase, with no child process and no known backend version, then moved
  // whole into its thread. After the move this thread reaches it only through commands.
  core::Controller controller{
      .sink = std::move(bridge),
      .sys = std::move(sys),
      .paths = paths,
      .phase = core::phase::Starting{core::StartStep::CheckingBackend},
      .shutdown = shutdown,
      .backend_version = std::nullopt,
      .child = nullptr,
      .platform = core::kBuildPlatform,
      .timings = {},
  };
  try {
    std::thread thread([controller = std::move(controller), rx = std::move(rx),
                        installing = std::move(installing)]() mutable {
      // The join comes before the command loop, so a Boot already waiting in the channel is not
      // handled while the backend may still be half unpacked. Joining an empty jthread would
      // throw, hence the test.
      if (installing.joinable()) {
        installing.join();
      }
      controller_thread_main(std::move(controller), std::move(rx));
    });
    // Nobody joins this thread; shutdown_controller waits for a reply message instead, which lets
    // it give up after a time limit.
    thread.detach();
  } catch (const std::system_error& e) {
    base::fatal(std::string("controller thread starts: ") + e.what());
  }
  (void)tx.send(core::Boot{});
  return base::ok();
}

void controller_thread_main(core::Controller controller,
                            base::Receiver<core::ControllerCommand> commands) {
  set_current_thread_name("controller");
  core::run_controller(std::move(controller), std::move(commands));
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  // A set-up that failed before the record started no controller.
  if (std::holds_alternative<framework::run_event::Exit>(event) && has_services(app)) {
    const Services& registered = services(app);
    // If the updater has already stopped the controller, the shared flag is set and this returns
    // at once.
    shutdown_controller(registered.controller, *registered.shutdown);
  }
}

void shutdown_controller(const ControllerSender& controller, std::atomic<bool>& shutdown) {
  // Setting and testing are one atomic step, so of two threads arriving together exactly one goes
  // on. The other returns without waiting for the controller's answer.
  if (shutdown.exchange(true)) {
    return;
  }
  auto [reply_tx, reply_rx] = base::make_oneshot<std::monostate>();
  // A command that could not be delivered will bring no reply, so waiting out the limit would only
  // delay the exit.
  if (!controller.send(core::Shutdown{.reply = std::move(reply_tx)})) {
    return;
  }
  auto reply = reply_rx.recv_timeout(kShutdownReplyLimit);
  // Index 0 holds the controller's answer. Any other outcome is logged and the exit goes ahead.
  if (reply.index() != 0) {
    framework::log_at(LogLevel::Warn, kTarget,
                      "controller did not ack shutdown within {} s; exiting anyway",
                      kShutdownReplyLimit.count());
  }
}

framework::AppBuilder make_builder(const SharedUiState& ui_state) {
  framework::AppBuilder builder;
  // A second launch brings the main window of the running instance forward; its arguments and
  // working directory are ignored.
  builder.plugin(framework::single_instance_plugin(
      [](const framework::AppHandle& app, const std::vector<std::string>& /*args*/,
         const std::string& /*cwd*/) { on_second_instance(app); }));
  framework::LogOptions log_options;
  log_options.level = LogLevel::Info;
  log_options.targets = framework::LogOptions::default_targets();
  // The log folder and standard output are added to the default targets and do not replace them.
  log_options.targets.emplace_back(framework::log_target::LogDir{.file_name = "desktop"});
  log_options.targets.emplace_back(framework::log_target::Stdout{});
  builder.plugin(framework::log_plugin(std::move(log_options)));
  builder.plugin(framework::window_state_plugin(framework::WindowStateOptions{}));
  // setup_app demands the opener, dialog and notification facilities through required(); leaving
  // out one of these three plug-ins ends the program there.
  builder.plugin(framework::opener_plugin());
  builder.plugin(framework::dialog_plugin());
  builder.plugin(framework::notification_plugin());
  builder.plugin(framework::updater_plugin(updater_config(), std::string(app_version())));
  builder.invoke_handler(invoke_handler);
  // The hook runs after make_builder has returned, so it keeps its own copy of the shared state.
  builder.setup([ui_state](const framework::AppHandle& app) { return setup_app(app, ui_state); });
  return builder;
}

}  // namespace zentrel_desktop
